#pragma once
// The setup step and the main window: relocation first, then the window that
// shows the web application, then everything that lives beside it (status
// forwarder, tray, camera-extension installation, manual-move notice, update
// task). Also the window's handlers: new-window requests go to the browser,
// closing only hides, a second launch brings the window back.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/base/error.h>
#include <platform/shell/shell.h>
#include <platform/url/url.h>
#include <quillane_desktop/app_state.h>

namespace quillane_desktop {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_USER_AGENT
    = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.5 Safari/605.1.15";
inline constexpr std::string_view CLOSED_ONCE_MARKER = "closed-once";

// The address the main window loads, from the value of QUILLANE_WEB_URL
// (nothing when unset): taken unchanged when it is valid UTF-8, else the
// built-in address (desktop::config::default_web_url, a build setting). The error is "QUILLANE_WEB_URL must be a URL: <parser's text>".
platform::Result<platform::url::Url> web_url_from(std::optional<std::string_view> variable);
// The same for this process's environment; a URL that does not parse is fatal.
platform::url::Url web_url();

// "Some(\"host\")" or "None": the host as the "loading" line shows it.
std::string debug_host(platform::url::Url const&);

// Main thread, once. Releases its reference to the state when it returns; an
// error only when the window or the tray cannot be made.
platform::Result<void> setup_app(platform::shell::App&, std::shared_ptr<AppState>);

// Whether a page may hand `url` to the system's default handler: web and mail
// addresses and phone numbers only, so that no page can start a local program
// through a file or a custom scheme.
bool may_open_in_browser(std::string_view url);
// The main window's new-window handler: opens allowed addresses in the
// browser, and never a window of the application's own.
platform::shell::NewWindowAnswer open_in_browser(platform::shell::AppHandle const&, platform::shell::NewWindowRequest const&);

// Every window event of every window; acts on close requests of "main" only.
void on_main_window_event(platform::shell::WebviewWindow const&, platform::shell::WindowEvent&);
// The one-time notice that the application keeps running after its window closed.
void notice_still_running(platform::shell::AppHandle const&);
// The single-instance guard's callback (its own thread): shows the main window.
void on_second_instance(platform::shell::AppHandle const&, std::vector<std::string> args, std::string cwd);

}
