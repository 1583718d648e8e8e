// The desktop's relocation and update task in an application on the real
// shell, for the desktop GUI tests: placed as Zelvora.app/Contents/MacOS/Zelvora
// in a test system root, its version is the bundle's Contents/version. It
// writes "started <version>", its exit requests and the log lines of both
// modules to $TASK_APP_JOURNAL.
//
// With TASK_APP_RELOCATE=1 it runs the relocation check and, when the copy
// fails, the manual-move notice, as the setup step does. Otherwise it runs the
// update task at once (not 20 s after start) with TASK_APP_ENDPOINT and
// TASK_APP_PUBKEY as the update settings.

#include <desktop/config/app_context.h>
#include <desktop/config/shell_context.h>
#include <platform/log/log.h>
#include <platform/shell/shell.h>
#include <platform/system/system.h>
#include <quillane_desktop/move_to_apps.h>
#include <quillane_desktop/session_state.h>
#include <quillane_desktop/updater.h>

#include <tests/support/files.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace shell = platform::shell;

namespace {

void record(std::string const& line)
{
    static std::mutex lock;
    std::scoped_lock guard(lock);
    if (char const* path = std::getenv("TASK_APP_JOURNAL"))
        std::ofstream(path, std::ios::app) << line << '\n';
}

std::string bundle_version()
{
    auto exe = platform::system::current_exe();
    if (!exe)
        return "0.0.0";
    return test_support::read_file(platform::system::host_path(exe->parent_path().parent_path() / "version"));
}

}

int main()
{
    platform::log::set_observer([](platform::log::Level level, std::string_view target, std::string_view message) {
        if (target == "quillane_desktop::updater" || target == "quillane_desktop::move_to_apps")
            record(fmt::format("{} {}", platform::log::level_name(level), message));
    });
    auto version = bundle_version();
    record("started " + version);

    auto context = desktop::config::to_shell_context(desktop::config::build_app_context_on_thread());
    context.package_info.version = version;
    context.config.plugins["updater"] = {
        { "endpoints", { std::getenv("TASK_APP_ENDPOINT") ? std::getenv("TASK_APP_ENDPOINT") : "" } },
        { "pubkey", std::getenv("TASK_APP_PUBKEY") ? std::getenv("TASK_APP_PUBKEY") : "" },
    };

    shell::Builder builder;
    builder.plugin(shell::Plugin::single_instance([](shell::AppHandle const&, auto, auto) {}))
        .plugin(shell::Plugin::opener())
        .plugin(shell::Plugin::updater())
        .plugin(shell::Plugin::dialog())
        .plugin(shell::Plugin::process())
        .manage(std::make_shared<quillane_desktop::TrayModel>())
        .setup([](shell::App& app) -> platform::Result<void> {
            if (std::getenv("TASK_APP_RELOCATE")) {
                namespace move_to_apps = quillane_desktop::move_to_apps;
                auto outcome = move_to_apps::ensure_in_applications();
                if (auto const* manual = std::get_if<move_to_apps::MoveOutcome::ManualMove>(&outcome.value))
                    move_to_apps::explain_manual_move(app.handle(), manual->reason);
                return {};
            }
            auto environment = quillane_desktop::updater::Environment::for_app(app.handle());
            environment.first_check_delay = std::chrono::seconds(0);
            platform::runtime::spawn(quillane_desktop::updater::run(std::move(environment)), "update task").detach();
            return {};
        });
    auto app = builder.build(std::move(context));
    if (!app) {
        record("failed " + app.error().message());
        return 1;
    }
    app->run([](shell::AppHandle const&, shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::ExitRequested)
            record(fmt::format("exit-requested {}", event.code ? std::to_string(*event.code) : "none"));
    });
}
