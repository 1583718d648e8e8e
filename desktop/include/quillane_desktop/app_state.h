#pragma once
// The shell's shared state (the camera session and the camera-driver state)
// and the one status record the page sees, as command result and as the
// payload of "vcam-status".

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <platform/runtime/runtime.h>
#include <vcam_core/status.h>
#include <vcam_core/vcam.h>

namespace platform::shell {
class AppHandle;
}

namespace quillane_desktop {

// The camera extension's state as the shell sees it.
enum class CameraDriver : std::uint8_t {
    Unknown,
    Ready,
    NeedsApproval,
    NeedsReboot,
    MoveToApplications,
    Failed,
    // Nothing sets it; it is written like the others.
    Unsupported,
};

// "needs_approval": the form the page reads.
std::string_view json_name(CameraDriver);
// "NeedsApproval": the form log lines use.
std::string_view log_name(CameraDriver);

struct DriverState {
    CameraDriver driver { CameraDriver::Unknown };
    std::optional<std::string> message;
};

struct DesktopStatus {
    static constexpr std::string_view platform = "macos";
    std::string app_version;
    CameraDriver driver { CameraDriver::Unknown };
    std::optional<std::string> driver_message;
    vcam_core::VcamStatus vcam;

    // {"platform","appVersion","driver","driverMessage","vcam"} in this order,
    // compact. The same text is a command's reply and an event's payload.
    std::string to_json() const;
};

class AppState {
public:
    explicit AppState(vcam_core::Vcam session)
        : vcam(std::move(session))
    {
    }

    vcam_core::Vcam vcam;

    // The lock is held only for the copy or the swap, never across a call out.
    DriverState driver() const;
    void replace_driver(DriverState);

    // The driver pair, the application's version and the camera's status now.
    DesktopStatus snapshot(platform::shell::AppHandle const&) const;

private:
    mutable std::mutex m_driver_lock;
    DriverState m_driver;
};

// The only writer of the driver pair; always emits, also when nothing changed.
void set_driver(platform::shell::AppHandle const&, CameraDriver, std::optional<std::string> message);

// Refreshes the tray with a fresh snapshot's camera status and sends the whole
// snapshot as "vcam-status" to every target. Any thread.
void emit_status(platform::shell::AppHandle const&);

// Emits on every write of the camera status until every sender is gone.
// Writes in quick succession may merge into one event carrying the newest status.
platform::runtime::Task<void> forward_status_changes(platform::shell::AppHandle, vcam_core::StatusReceiver);

}
