// Zelvora, the menu-bar application: logging, the camera session over the best
// frame sink there is, the shell's shared state, the shell with its plug-ins,
// handlers and setup step, and the compiled-in context built on a thread of
// its own; then the shell's event loop owns the main thread.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <desktop/config/app_context.h>
#include <desktop/config/shell_context.h>
#include <platform/base/memory.h>
#include <platform/log/log.h>
#include <platform/shell/shell.h>
#include <quillane_desktop/app_state.h>
#include <quillane_desktop/commands.h>
#include <quillane_desktop/quit.h>
#include <quillane_desktop/session_state.h>
#include <quillane_desktop/setup.h>
#include <quillane_desktop/startup.h>
#include <vcam_core/platform_sink.h>

using namespace quillane_desktop;
namespace shell = platform::shell;

int main()
{
    platform::memory::configure_allocator();
    platform::log::init();

    auto sink = frame_sink_or_null(vcam_core::sink::platform_sink());
    auto state = std::make_shared<AppState>(vcam_core::Vcam(std::move(sink)));

    shell::Builder builder;
    builder.plugin(shell::Plugin::single_instance(on_second_instance))
        .plugin(shell::Plugin::opener())
        .plugin(shell::Plugin::updater())
        .plugin(shell::Plugin::dialog())
        .plugin(shell::Plugin::process())
        .manage(state)
        .manage(std::make_shared<TrayModel>())
        .invoke_handler(command_dispatcher)
        .on_window_event(on_main_window_event);
    // The step's reference goes with the step: moved out when it runs.
    builder.setup([state = std::move(state)](shell::App& app) mutable { return setup_app(app, std::move(state)); });

    // The context is large: it is built on a thread with an 8 MiB stack;
    // failing there ends the process with status 101.
    auto context = desktop::config::build_app_context_on_thread();
    auto app = builder.build(desktop::config::to_shell_context(std::move(context)));
    if (!app) {
        std::fprintf(stderr, "failed to build app: %s\n", app.error().message().c_str());
        std::abort();
    }
    app->run(on_run_event);
}
