#pragma once
// The page's six commands: vcam_status, vcam_install, vcam_start, vcam_stop,
// tray_update, dev_log. vcam_start and vcam_stop run as tasks on the shared
// runtime; the others at once on the main thread.

#include <expected>
#include <string>

#include <platform/base/error.h>
#include <platform/runtime/runtime.h>
#include <quillane_desktop/app_state.h>
#include <quillane_desktop/session_state.h>

namespace platform::shell {
class AppHandle;
class Invoke;
}

namespace quillane_desktop {

// The shell's command handler. Returns false, without replying, for a name
// that is not one of the six (byte for byte).
bool command_dispatcher(platform::shell::Invoke&& call);

DesktopStatus vcam_status(platform::shell::AppHandle const&, AppState const&);
// Opens the approval page or asks for activation inside /Applications,
// relocates otherwise; the reply is the status after that.
DesktopStatus vcam_install(platform::shell::AppHandle const&);
// Fails with the text Vcam::start fails with.
platform::runtime::Task<std::expected<DesktopStatus, std::string>> vcam_start(platform::shell::AppHandle, AppState&, std::string ws_url, std::string token);
platform::runtime::Task<std::expected<DesktopStatus, std::string>> vcam_stop(platform::shell::AppHandle, AppState&);
void tray_update(platform::shell::AppHandle const&, SessionState);
void dev_log(std::string msg);

}
