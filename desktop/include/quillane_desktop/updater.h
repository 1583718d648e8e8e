#pragma once
// The update task: checks for a release 20 seconds after it starts and then
// every 6 hours; when a newer one exists it waits until no web session runs,
// asks the user, and on consent installs it and restarts the application.
// Log target "quillane_desktop::updater".

#include <platform/base/error.h>
#include <platform/runtime/runtime.h>
#include <platform/shell/shell.h>
#include <platform/updater/updater.h>

#include <chrono>
#include <functional>
#include <string>

namespace quillane_desktop::updater {

inline constexpr std::chrono::seconds FIRST_CHECK_DELAY { 20 };
inline constexpr std::chrono::seconds CHECK_INTERVAL { 21'600 };
inline constexpr std::chrono::seconds BUSY_POLL_INTERVAL { 60 };

// Starts the task on the shared runtime, detached; it ends with the process.
// The setup step calls it once.
void spawn(platform::shell::AppHandle const&);

// One check, with the wait for the session, the prompt, and the install and
// restart; after a restart has been requested it never completes.
platform::runtime::Task<platform::Result<>> check_once(platform::shell::AppHandle const&);

// Whether the page's last report names a running session ("idle", "live",
// "backstage"). Holds the tray model's lock only to copy the status.
bool session_busy(platform::shell::AppHandle const&);

// The prompt for `new_version` over `running_version`.
platform::shell::MessageDialog prompt_dialog(std::string const& new_version, std::string const& running_version);

// What the task takes from the application, apart so tests can give their own
// timing, prompt and restart. `for_app` wires it to the shell.
struct Environment {
    std::chrono::steady_clock::duration first_check_delay { FIRST_CHECK_DELAY };
    std::chrono::steady_clock::duration check_interval { CHECK_INTERVAL };
    std::chrono::steady_clock::duration busy_poll_interval { BUSY_POLL_INTERVAL };
    // The application's own version from its context.
    std::string own_version;
    // Creates the update component from the configured update settings.
    std::function<platform::Result<platform::updater::Updater>()> make_updater;
    std::function<bool()> session_busy;
    // Shows the prompt and blocks until the answer; true for the accept button.
    // Runs on the runtime's blocking pool.
    std::function<platform::Result<bool>(platform::shell::MessageDialog)> prompt;
    // Requests the restart through the exit-request path; returns at once.
    std::function<void()> restart;

    static Environment for_app(platform::shell::AppHandle const&);
};

// The task's loop: first wait, then check after check, forever.
platform::runtime::Task<void> run(Environment);
void spawn(Environment);
platform::runtime::Task<platform::Result<>> check_once(Environment const&);

}
