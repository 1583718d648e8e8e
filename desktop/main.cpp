// The desktop application: the camera session, the shell's shared state, the
// page's commands, the tray and the exit handling, wired onto the shell.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <desktop/config/app_context.h>
#include <desktop/config/shell_context.h>
#include <platform/log/log.h>
#include <platform/shell/shell.h>
#include <quillane_desktop/app_state.h>
#include <quillane_desktop/commands.h>
#include <quillane_desktop/install.h>
#include <quillane_desktop/quit.h>
#include <quillane_desktop/session_state.h>
#include <quillane_desktop/tray.h>
#include <vcam_core/platform_sink.h>

namespace {

using namespace quillane_desktop;

constexpr auto log_target = "quillane_desktop";

std::string web_url()
{
    if (auto const* value = std::getenv("QUILLANE_WEB_URL"))
        return value;
    return std::string(desktop::config::default_web_url());
}

platform::Result<void> setup_app(platform::shell::App& app, std::shared_ptr<AppState> const& state)
{
    auto handle = app.handle();
    TRY(platform::shell::WebviewWindowBuilder(handle, "main", web_url())
            .title("Zelvora")
            .inner_size(1360, 860)
            .min_inner_size(960, 640)
            .build());
    platform::runtime::spawn(forward_status_changes(handle, state->vcam.subscribe_status()), "status forwarder").detach();
    TRY(tray::create(handle, state->vcam.status()));
    install_driver(handle);
    return {};
}

}

int main()
{
    platform::log::init();

    std::unique_ptr<vcam_core::sink::FrameSink> sink;
    if (auto made = vcam_core::sink::platform_sink()) {
        sink = std::move(*made);
    } else {
        platform::log::error(log_target, "virtual camera unavailable: {}", made.error());
        sink = std::make_unique<vcam_core::sink::NullSink>();
    }
    auto state = std::make_shared<AppState>(vcam_core::Vcam(std::move(sink)));

    platform::shell::Builder builder;
    builder.plugin(platform::shell::Plugin::single_instance([](platform::shell::AppHandle const& app, auto, auto) { tray::show_main(app); }))
        .plugin(platform::shell::Plugin::opener())
        .plugin(platform::shell::Plugin::updater())
        .plugin(platform::shell::Plugin::dialog())
        .plugin(platform::shell::Plugin::process())
        .manage(state)
        .manage(std::make_shared<TrayModel>())
        .invoke_handler(command_dispatcher)
        .setup([state](platform::shell::App& app) { return setup_app(app, state); });

    auto context = desktop::config::build_app_context_on_thread();
    auto app = builder.build(desktop::config::to_shell_context(std::move(context)));
    if (!app) {
        std::fprintf(stderr, "failed to build app: %s\n", app.error().message().c_str());
        std::abort();
    }
    app->run(on_run_event);
}
