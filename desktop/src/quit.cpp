#include <quillane_desktop/quit.h>

#include <chrono>
#include <future>
#include <memory>

#include <platform/log/log.h>
#include <platform/runtime/runtime.h>
#include <platform/shell/shell.h>
#include <quillane_desktop/app_state.h>
#include <quillane_desktop/session_state.h>
#include <quillane_desktop/tray.h>

namespace quillane_desktop {

std::atomic<bool> QUIT_CONFIRMED { false };

namespace {

// A logout or a service manager waits a little and then kills: the room is
// left within this, or not at all.
constexpr auto SIGNAL_STOP_LIMIT = std::chrono::seconds(2);

// Whether the page's last report names a running session. Main thread.
bool session_running(platform::shell::AppHandle const& app)
{
    return is_running_status(app.state<TrayModel>().status());
}

platform::runtime::Task<void> stop_and_tell(vcam_core::Vcam vcam, std::shared_ptr<std::promise<void>> stopped)
{
    co_await vcam.stop();
    stopped->set_value();
}

void stop_within_limit(vcam_core::Vcam vcam)
{
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    platform::runtime::spawn(stop_and_tell(std::move(vcam), std::move(stopped)), "stop on signal");
    if (done.wait_for(SIGNAL_STOP_LIMIT) != std::future_status::ready)
        platform::log::warn("quillane_desktop::quit", "the camera session did not stop within {} s; exiting", SIGNAL_STOP_LIMIT.count());
}

}

void on_run_event(platform::shell::AppHandle const& app, platform::shell::RunEvent& event)
{
    using Kind = platform::shell::RunEvent::Kind;
    switch (event.kind) {
    case Kind::ExitRequested: {
        // A signal is no user's Quit: nobody to ask, and little time.
        if (event.signal) {
            stop_within_limit(app.state<AppState>().vcam);
            return;
        }
        if (session_running(app) && !QUIT_CONFIRMED.load()) {
            event.prevent_exit();
            confirm_quit(app);
            return;
        }
        // The room is left and the camera back on its placeholder before the process goes.
        auto vcam = app.state<AppState>().vcam;
        platform::runtime::block_on(vcam.stop());
        return;
    }
    case Kind::Reopen:
        tray::show_main(app);
        return;
    case Kind::Ready:
    case Kind::Exit:
        return;
    }
}

void confirm_quit(platform::shell::AppHandle const& app)
{
    tray::show_main(app);
    app.dialogs().show(
        platform::shell::MessageDialog {
            .kind = platform::shell::MessageDialog::Kind::Warning,
            .title = "Quit Zelvora?",
            .message = "Your session is still running. Quitting Zelvora ends it, and Zelvora Camera goes back to the placeholder.",
            .buttons = std::pair<std::string, std::string> { "Quit", "Cancel" },
        },
        [app](bool quit) { on_quit_answer(app, quit); });
}

void on_quit_answer(platform::shell::AppHandle const& app, bool quit)
{
    if (!quit)
        return;
    // Stored before the request so that the handler serving it sees it.
    QUIT_CONFIRMED.store(true);
    app.exit(0);
}

}
