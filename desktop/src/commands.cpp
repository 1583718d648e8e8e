/*
 * Implements the page's commands. command_dispatcher matches the command name and then does one of
 * two things. For vcam_start and vcam_stop it spawns a detached runtime task that owns the moved
 * call; for the other commands it replies at once. Each handled name replies exactly once, by
 * resolve or reject, and argument errors become rejections carrying the error's message. Status
 * replies are DesktopStatus::to_json text from a snapshot taken after the action.
 */
#include <quillane_desktop/commands.h>

#include <platform/shell/shell.h>
#include <quillane_desktop/install.h>
#include <quillane_desktop/move_to_apps.h>
#include <quillane_desktop/tray.h>

namespace quillane_desktop {

namespace {

using platform::shell::Invoke;

// Resolves with the status JSON on success and rejects with the error text otherwise.
void reply_status(Invoke& call, std::expected<DesktopStatus, std::string> const& result)
{
    if (result)
        call.reply.resolve_json(result->to_json());
    else
        call.reply.reject(result.error());
}

// Far beyond any real room URL or token. The room client copies both several
// times, and the engine quotes the URL in its records and errors.
constexpr std::size_t longest_room_url = 8 << 10;
// 8 << 10 is 8192 bytes for the URL, and 64 << 10 is 65536 bytes for the token.
constexpr std::size_t longest_room_token = 64 << 10;

// Reads a string argument and rejects it when it is longer than the limit; a 70000-byte token, for
// example, gives "70000 bytes, longer than a room token can be (65536)".
platform::Result<std::string> bounded_text(Invoke const& call, std::string_view key, std::size_t longest, std::string_view what)
{
    auto text = TRY(call.arg<std::string>(key));
    if (text.size() > longest)
        return std::unexpected(call.argument_error(key, fmt::format("{} bytes, longer than a {} can be ({})", text.size(), what, longest)));
    return text;
}

platform::runtime::Task<void> run_vcam_start(Invoke call)
{
    auto app = call.app();
    auto& state = app.state<AppState>();
    // The URL is checked before the token, so when both are bad only the URL's error is reported.
    auto ws_url = bounded_text(call, "wsUrl", longest_room_url, "room URL");
    if (!ws_url) {
        call.reply.reject(ws_url.error().message());
        co_return;
    }
    auto token = bounded_text(call, "token", longest_room_token, "room token");
    if (!token) {
        call.reply.reject(token.error().message());
        co_return;
    }
    // The reply waits until the start completes; the call lives in this coroutine frame until
    // then.
    reply_status(call, co_await vcam_start(app, state, std::move(*ws_url), std::move(*token)));
}

platform::runtime::Task<void> run_vcam_stop(Invoke call)
{
    auto app = call.app();
    reply_status(call, co_await vcam_stop(app, app.state<AppState>()));
}

// The argument must be present as JSON and parse as a SessionState; a parse failure is re-wrapped
// as an argument error for "state".
platform::Result<SessionState> state_argument(Invoke const& call)
{
    auto const* json = TRY(call.arg_json("state"));
    auto state = SessionState::from_json(*json);
    if (!state)
        return std::unexpected(call.argument_error("state", state.error().message()));
    return state;
}

}

bool command_dispatcher(Invoke&& call)
{
    auto const& name = call.command;
    if (name == "vcam_start") {
        // The call is moved into the task, which replies later from the runtime; call must not be
        // touched after this line.
        platform::runtime::spawn(run_vcam_start(std::move(call)), "vcam_start").detach();
        return true;
    }
    if (name == "vcam_stop") {
        platform::runtime::spawn(run_vcam_stop(std::move(call)), "vcam_stop").detach();
        return true;
    }
    if (name == "vcam_status") {
        call.reply.resolve_json(vcam_status(call.app(), call.app().state<AppState>()).to_json());
        return true;
    }
    if (name == "vcam_install") {
        call.reply.resolve_json(vcam_install(call.app()).to_json());
        return true;
    }
    if (name == "tray_update") {
        auto state = state_argument(call);
        if (!state) {
            call.reply.reject(state.error().message());
            return true;
        }
        tray_update(call.app(), std::move(*state));
        call.reply.resolve(nullptr);
        return true;
    }
    if (name == "dev_log") {
        auto msg = call.arg<std::string>("msg");
        if (!msg) {
            call.reply.reject(msg.error().message());
            return true;
        }
        dev_log(std::move(*msg));
        call.reply.resolve(nullptr);
        return true;
    }
    return false;
}

DesktopStatus vcam_status(platform::shell::AppHandle const& app, AppState const& state)
{
    return state.snapshot(app);
}

DesktopStatus vcam_install(platform::shell::AppHandle const& app)
{
    auto& state = app.state<AppState>();
    // Inside /Applications, the approval page is reopened while approval is pending, and
    // activation is submitted again otherwise. Outside it, relocation is tried: Relaunching asks
    // the app to exit with 0, ManualMove shows the reason, and NoChange does nothing.
    if (move_to_apps::in_applications()) {
        if (state.driver().driver == CameraDriver::NeedsApproval)
            (void)app.opener().open_url(approval_pane().url);
        else
            install_driver(app);
    } else {
        std::visit(
            [&](auto&& outcome) {
                using Outcome = std::decay_t<decltype(outcome)>;
                if constexpr (std::is_same_v<Outcome, move_to_apps::MoveOutcome::Relaunching>)
                    app.exit(0);
                else if constexpr (std::is_same_v<Outcome, move_to_apps::MoveOutcome::ManualMove>)
                    move_to_apps::explain_manual_move(app, std::move(outcome.reason));
            },
            move_to_apps::ensure_in_applications().value);
    }
    // The snapshot is taken right away, but activation outcomes arrive later through set_driver
    // and "vcam-status". The reply can therefore still show the previous driver state.
    return state.snapshot(app);
}

platform::runtime::Task<std::expected<DesktopStatus, std::string>> vcam_start(platform::shell::AppHandle app, AppState& state, std::string ws_url, std::string token)
{
    // On failure only the error's message text is returned, and the driver state is left
    // untouched.
    auto started = co_await state.vcam.start(std::move(ws_url), std::move(token));
    if (!started)
        co_return std::unexpected(started.error().message());
    co_return state.snapshot(app);
}

platform::runtime::Task<std::expected<DesktopStatus, std::string>> vcam_stop(platform::shell::AppHandle app, AppState& state)
{
    // stop has no failure path here, so vcam_stop always resolves with a status.
    co_await state.vcam.stop();
    co_return state.snapshot(app);
}

void tray_update(platform::shell::AppHandle const& app, SessionState state)
{
    // The report is stored before the tray is rebuilt, because refresh reads it back from
    // TrayModel.
    app.state<TrayModel>().replace(std::move(state));
    auto camera = app.state<AppState>().vcam.status();
    tray::refresh(app, camera);
}

void dev_log(std::string) { }

}
