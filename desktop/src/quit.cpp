#include <quillane_desktop/quit.h>

#include <platform/runtime/runtime.h>
#include <platform/shell/shell.h>
#include <quillane_desktop/app_state.h>
#include <quillane_desktop/session_state.h>
#include <quillane_desktop/tray.h>

namespace quillane_desktop {

std::atomic<bool> QUIT_CONFIRMED { false };

void on_run_event(platform::shell::AppHandle const& app, platform::shell::RunEvent& event)
{
    using Kind = platform::shell::RunEvent::Kind;
    switch (event.kind) {
    case Kind::ExitRequested: {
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
