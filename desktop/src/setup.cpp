/*
 * Sets up the desktop app at startup and handles window and instance events. setup_app first makes
 * sure the bundle runs from /Applications, and stops early when a relaunch is under way. It then
 * opens the main webview on the web URL and starts forwarding camera status. After that it creates
 * the tray, installs the driver, explains a failed move and starts the updater. Links that ask for
 * a new window are handed to the system opener and never get a window. Closing the main window
 * only hides it, and a marker file in the data folder limits the "still running" notice to the
 * first close.
 */
#include <quillane_desktop/setup.h>
#include <quillane_desktop/startup.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <desktop/config/app_context.h>
#include <platform/base/unique_fd.h>
#include <platform/base/utf8.h>
#include <platform/log/log.h>
#include <platform/runtime/runtime.h>
#include <quillane_desktop/install.h>
#include <quillane_desktop/move_to_apps.h>
#include <quillane_desktop/tray.h>
#include <quillane_desktop/updater.h>

namespace quillane_desktop {

namespace {

constexpr auto log_target = "quillane_desktop";

}

platform::Result<platform::url::Url> web_url_from(std::optional<std::string_view> variable)
{
    // A variable that is not valid UTF-8 falls back to the configured default. A variable that is
    // set but does not parse is an error.
    auto const text = variable && platform::is_valid_utf8(*variable) ? *variable : desktop::config::default_web_url();
    auto parsed = platform::url::Url::parse(text);
    if (!parsed)
        return platform::fail("QUILLANE_WEB_URL must be a URL: {}", parsed.error());
    return parsed;
}

platform::url::Url web_url()
{
    // With no usable URL there is nothing to load, so the error is printed to stderr and the
    // process aborts.
    char const* variable = std::getenv("QUILLANE_WEB_URL");
    auto url = web_url_from(variable ? std::optional<std::string_view>(variable) : std::nullopt);
    if (!url) {
        std::fprintf(stderr, "%s\n", url.error().message().c_str());
        std::abort();
    }
    return std::move(*url);
}

// Formats the host like an optional debug value. Example: host ex"a gives Some("ex\"a"); a missing
// or empty host gives None.
std::string debug_host(platform::url::Url const& url)
{
    auto const& host = url.host();
    if (!host || host->empty())
        return "None";
    std::string quoted = "Some(\"";
    for (char c : *host) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\")";
}

platform::Result<void> setup_app(platform::shell::App& app, std::shared_ptr<AppState> state)
{
    auto handle = app.handle();

    // Runs before any window is built, so a relaunch exits without ever showing one.
    auto const moved = move_to_apps::ensure_in_applications();
    if (std::holds_alternative<move_to_apps::MoveOutcome::Relaunching>(moved.value)) {
        handle.exit(0);
        return {};
    }

    auto const url = web_url();
    auto const host = debug_host(url);

    TRY(platform::shell::WebviewWindowBuilder(handle, std::string(MAIN_WINDOW_LABEL), url.serialize())
            .title("Zelvora")
            .inner_size(1360, 860)
            .min_inner_size(960, 640)
            .user_agent(std::string(MAIN_WINDOW_USER_AGENT))
            .on_new_window([handle](platform::shell::NewWindowRequest const& request) { return open_in_browser(handle, request); })
            .build());
    platform::log::info(log_target, "loading {}", host);

    // Detached so the forwarder keeps running after setup_app returns.
    platform::runtime::spawn(forward_status_changes(handle, state->vcam.subscribe_status()), "status forwarder").detach();
    TRY(tray::create(handle, state->vcam.status()));
    install_driver(handle);
    // Shown only after the window and tray exist. By then the app is usable while the user moves
    // it.
    if (auto const* manual = std::get_if<move_to_apps::MoveOutcome::ManualMove>(&moved.value))
        move_to_apps::explain_manual_move(handle, manual->reason);
    updater::spawn(handle);
    return {};
}

// Allows only http, https, mailto and tel. A URL that does not parse is refused.
bool may_open_in_browser(std::string_view url)
{
    auto parsed = platform::url::Url::parse(url);
    if (!parsed)
        return false;
    auto const& scheme = parsed->scheme();
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

platform::shell::NewWindowAnswer open_in_browser(platform::shell::AppHandle const& app, platform::shell::NewWindowRequest const& request)
{
    // Refused like a failed open: dropped without a word.
    if (may_open_in_browser(request.url))
        (void)app.opener().open_url(request.url);
    // Always Deny, so the webview never opens a window of its own, whether or not the URL went to
    // the browser.
    return platform::shell::NewWindowAnswer::Deny;
}

void on_main_window_event(platform::shell::WebviewWindow const& window, platform::shell::WindowEvent& event)
{
    // Other events, and closes of any other window, pass through unchanged.
    if (event.kind != platform::shell::WindowEvent::Kind::CloseRequested || window.label() != MAIN_WINDOW_LABEL)
        return;
    // Closing the window hides it and keeps the process, so the session and camera keep running.
    event.prevent_close();
    (void)window.hide();
    notice_still_running(window.app_handle());
}

void notice_still_running(platform::shell::AppHandle const& app)
{
    auto const directory = app.data_dir();
    if (!directory)
        return;
    // Checked with the error_code overload, so a failure to read it just means the notice is
    // shown.
    auto const marker = *directory / CLOSED_ONCE_MARKER;
    std::error_code error;
    // Any entry that can be read counts, whatever its kind or content.
    if ((void)std::filesystem::status(marker, error), !error)
        return;

    // A marker that cannot be written only means the notice comes again next
    // time. It is this user's business alone: the folder 0700, the file 0600.
    if (std::filesystem::create_directories(directory->parent_path(), error); !error) {
        (void)::mkdir(directory->c_str(), 0700);
        // O_NOFOLLOW refuses to open through a symlink at the marker path. The file is created
        // 0600 and truncated.
        platform::UniqueFd file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file)
            (void)!::write(file.get(), "1", 1);
    }

    // Shown only when the marker could not be read, whether or not it was just written.
    app.dialogs().show({
        .kind = platform::shell::MessageDialog::Kind::Info,
        .title = "Zelvora is still running",
        .message = fmt::format("Zelvora is still running, so your session and Zelvora Camera keep working.\n\n"
                               "Use the Zelvora icon in {} to open it again or to quit.",
            "the menu bar"),
        .buttons = std::nullopt,
    });
}

// Arguments and working folder of the second launch are ignored; it only brings the main window
// forward.
void on_second_instance(platform::shell::AppHandle const& app, std::vector<std::string>, std::string)
{
    tray::show_main(app);
}

}

namespace quillane_desktop {

// A sink that failed to build is logged and replaced by a NullSink, so the app still starts
// without the virtual camera.
std::unique_ptr<vcam_core::sink::FrameSink> frame_sink_or_null(platform::Result<std::unique_ptr<vcam_core::sink::FrameSink>> made)
{
    if (made)
        return std::move(*made);
    platform::log::error(log_target, "virtual camera unavailable: {}", made.error());
    return std::make_unique<vcam_core::sink::NullSink>();
}

}
