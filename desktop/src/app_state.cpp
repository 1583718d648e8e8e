/*
 * Implements the driver-name table, the status record's JSON form and the shared state's locked
 * driver pair. set_driver stores a new pair and then calls emit_status. emit_status takes a
 * snapshot, refreshes the tray with its camera part and emits the JSON as "vcam-status". The
 * snapshot holds the driver pair, read under the lock, the version from the package info and the
 * session's camera status. forward_status_changes calls emit_status once for each wake of its
 * receiver.
 */
#include <quillane_desktop/app_state.h>

#include <nlohmann/json.hpp>

#include <platform/shell/shell.h>
#include <quillane_desktop/tray.h>

namespace quillane_desktop {

namespace {

struct DriverNames {
    std::string_view json;
    std::string_view log;
};

// By the enumeration's value.
constexpr DriverNames driver_names[] = {
    { "unknown", "Unknown" },
    { "ready", "Ready" },
    { "needs_approval", "NeedsApproval" },
    { "needs_reboot", "NeedsReboot" },
    { "move_to_applications", "MoveToApplications" },
    { "failed", "Failed" },
    { "unsupported", "Unsupported" },
};
// Keeps exactly one row per enumerator while Unsupported stays last; adding a value after it
// without a row fails to compile.
static_assert(std::size(driver_names) == static_cast<std::size_t>(CameraDriver::Unsupported) + 1);

}

// Indexes the table by the enumerator's underlying value, so NeedsReboot (3) gives "needs_reboot".
std::string_view json_name(CameraDriver driver) { return driver_names[static_cast<std::size_t>(driver)].json; }

std::string_view log_name(CameraDriver driver) { return driver_names[static_cast<std::size_t>(driver)].log; }

std::string DesktopStatus::to_json() const
{
    nlohmann::ordered_json json;
    json["platform"] = platform;
    json["appVersion"] = app_version;
    json["driver"] = json_name(driver);
    // An absent message is written as null, so the "driverMessage" key is always present.
    json["driverMessage"] = driver_message ? nlohmann::ordered_json(*driver_message) : nlohmann::ordered_json(nullptr);
    json["vcam"] = vcam;
    // Messages come from the system and the room client; a stray invalid byte
    // must not lose the whole status.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DriverState AppState::driver() const
{
    std::lock_guard lock(m_driver_lock);
    return m_driver;
}

void AppState::replace_driver(DriverState state)
{
    std::lock_guard lock(m_driver_lock);
    m_driver = std::move(state);
}

DesktopStatus AppState::snapshot(platform::shell::AppHandle const& app) const
{
    // The pair is copied through driver(), so the lock is already released before the package info
    // and the camera status are read.
    auto [driver, message] = this->driver();
    return DesktopStatus {
        .app_version = app.package_info().version,
        .driver = driver,
        .driver_message = std::move(message),
        .vcam = vcam.status(),
    };
}

void set_driver(platform::shell::AppHandle const& app, CameraDriver driver, std::optional<std::string> message)
{
    app.state<AppState>().replace_driver({ driver, std::move(message) });
    emit_status(app);
}

void emit_status(platform::shell::AppHandle const& app)
{
    auto status = app.state<AppState>().snapshot(app);
    tray::refresh(app, status.vcam);
    (void)app.emit("vcam-status", status.to_json());
}

platform::runtime::Task<void> forward_status_changes(platform::shell::AppHandle app, vcam_core::StatusReceiver receiver)
{
    // The receiver only wakes us; emit_status reads the status afresh. The
    // await stays out of the loop's condition: g++ 12 frees its result twice there.
    for (;;) {
        auto changed = co_await receiver.changed();
        // A false result means every sender is gone, and the forwarding task ends.
        if (!changed)
            co_return;
        emit_status(app);
    }
}

}
