/*
 * Drives camera-extension installation through an install::Host, so the same logic runs against
 * the application or a test host. install_driver either records MoveToApplications or asks the
 * host to activate, passing an OnActivationOutcome. That callback maps the system's answer to a
 * driver state and stores it through the host. On Activated it also starts a detached thread that
 * polls for the camera device and records NeedsReboot when none appears. approval_pane picks the
 * settings page from the major version that sw_vers prints.
 */
#include <quillane_desktop/install.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <platform/base/utf8.h>
#include <platform/log/log.h>
#include <platform/shell/shell.h>
#include <platform/system/system.h>
#include <quillane_desktop/move_to_apps.h>
#include <vcam_core/platform_sink.h>

namespace quillane_desktop {

namespace {

constexpr auto log_target = "quillane_desktop";

constexpr std::string_view move_message = "Move Zelvora.app to the Applications folder to enable Zelvora Camera.";
constexpr std::string_view reboot_message = "Restart your Mac to finish installing Zelvora Camera.";
constexpr std::string_view no_device_message = "Restart your Mac to finish installing the Zelvora Camera update.";

constexpr ApprovalPane older_pane {
    "x-apple.systempreferences:com.apple.preference.security?General",
    "Click Open System Settings, then click Allow next to the message about Zelvora.",
};
constexpr ApprovalPane newer_pane {
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
    "Click Open System Settings, then under Camera Extensions turn on Zelvora.",
};

constexpr int device_checks = 20;

// Forwards each host operation to the shell or the system; set_driver goes through the free
// set_driver, which also emits the status.
class ApplicationHost final : public install::Host {
public:
    explicit ApplicationHost(platform::shell::AppHandle app)
        : m_app(std::move(app))
    {
    }
    bool in_applications() override { return move_to_apps::in_applications(); }
    void activate(vcam_core::ActivationCallback callback) override { vcam_core::sink::macos::activate_extension(std::move(callback)); }
    bool device_present() override { return vcam_core::sink::macos::device_present(); }
    void sleep(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
    void set_driver(CameraDriver driver, std::optional<std::string> message) override { quillane_desktop::set_driver(m_app, driver, std::move(message)); }

private:
    // Kept for as long as any shared pointer to this host lives, including the one the device-wait
    // thread captures.
    platform::shell::AppHandle m_app;
};

// White space in the Unicode sense (the White_Space property).
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The major version, or nothing when the output is not a readable version.
std::optional<std::uint32_t> major_version(std::string_view output)
{
    // Trim by code points, so that multi-byte white space counts as well.
    std::size_t start = output.size(), end = 0;
    // Tracks where the first non-white code point starts and where the last one ends. For "
    // 14.5\n", start is 1 and end is 5, which gives "14.5".
    for (std::size_t at = 0; at < output.size();) {
        auto const begin = at;
        auto const point = platform::decode_utf8(output, at);
        if (!point)
            return std::nullopt; // not UTF-8
        if (!is_white_space(*point)) {
            start = std::min(start, begin);
            end = at;
        }
    }
    // Empty or all-white input leaves start at the size and end at 0, so nothing is returned.
    if (start >= end)
        return std::nullopt;
    auto text = output.substr(start, end - start);
    // Keeps only what precedes the first dot; without a dot, the whole trimmed text is the major
    // part.
    text = text.substr(0, text.find('.'));
    // One leading plus is accepted, so "+15.0" reads as 15.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t number = 0;
    // A value beyond the uint32 range, or trailing non-digits such as "14a", also yields nothing.
    auto const [rest, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars reads no sign of its own for unsigned numbers, so "-" and a second "+" fail here.
    if (error != std::errc() || rest != text.data() + text.size())
        return std::nullopt;
    return number;
}

}

ApprovalPane approval_pane_for(std::optional<std::string_view> sw_vers_output)
{
    auto const major = sw_vers_output ? major_version(*sw_vers_output) : std::nullopt;
    // Major 14 or lower selects the older page. Version 15 and later, and any unreadable output,
    // select the newer one: "13.6.1" gives 13 and the older page, "15.1" the newer.
    return major && *major <= 14 ? older_pane : newer_pane;
}

ApprovalPane approval_pane()
{
    // The exit status does not matter: only what was printed.
    auto const ran = platform::system::Command("/usr/bin/sw_vers").arg("-productVersion").output();
    // A failure to run the program counts as unreadable output and gives the newer page.
    if (!ran)
        return approval_pane_for(std::nullopt);
    return approval_pane_for(ran->standard_output);
}

namespace install {

std::shared_ptr<Host> application_host(platform::shell::AppHandle app) { return std::make_shared<ApplicationHost>(std::move(app)); }

void install_driver(std::shared_ptr<Host> host)
{
    // The callback shares ownership of the host, so the host lives until the outcome arrives.
    if (host->in_applications()) {
        host->activate(OnActivationOutcome(host));
        return;
    }
    host->set_driver(CameraDriver::MoveToApplications, std::string(move_message));
}

void OnActivationOutcome::operator()(vcam_core::Activation outcome, std::string message) const
{
    CameraDriver driver {};
    std::optional<std::string> stored;
    switch (outcome) {
    case vcam_core::Activation::Activated:
        driver = CameraDriver::Ready;
        // Started before Ready is stored: the wait can only write after its 20 checks.
        try {
            std::thread([host = m_host] { wait_for_camera_device(host); }).detach();
        } catch (std::system_error const& error) {
            // A thread that cannot be started ends the process after the reason is written to
            // standard error.
            std::fprintf(stderr, "cannot start the camera device wait: %s\n", error.what());
            std::abort();
        }
        break;
    case vcam_core::Activation::NeedsUserApproval:
        driver = CameraDriver::NeedsApproval;
        // The instruction text depends on the running system version, so this runs sw_vers and
        // blocks while it does.
        stored = std::string(approval_pane().text);
        break;
    case vcam_core::Activation::WillCompleteAfterReboot:
        driver = CameraDriver::NeedsReboot;
        stored = std::string(reboot_message);
        break;
    case vcam_core::Activation::FailedWithError:
        driver = CameraDriver::Failed;
        // The system's message is stored as is; an empty one is still stored, but logged without
        // text.
        stored = std::move(message);
        break;
    }
    // The page shows the message; the log has only this line to say why.
    if (driver == CameraDriver::Failed && stored && !stored->empty())
        platform::log::info(log_target, "camera extension: {}: {}", log_name(driver), *stored);
    else
        platform::log::info(log_target, "camera extension: {}", log_name(driver));
    // Stores the state; through the application host this also emits the status to the page and
    // the tray.
    m_host->set_driver(driver, std::move(stored));
}

void wait_for_camera_device(std::shared_ptr<Host> host)
{
    // Checks up to 20 times, one second apart, and returns as soon as the device appears. After
    // about 20 seconds without one, NeedsReboot replaces the Ready stored earlier.
    for (int check = 0; check < device_checks; ++check) {
        if (host->device_present())
            return;
        host->sleep(std::chrono::seconds(1));
    }
    platform::log::warn(log_target, "camera extension activated but no device; restart needed");
    host->set_driver(CameraDriver::NeedsReboot, std::string(no_device_message));
}

}

// Both free functions wrap the shell handle in an application host and hand it to the host-based
// versions.
void install_driver(platform::shell::AppHandle const& app) { install::install_driver(install::application_host(app)); }

void wait_for_camera_device(platform::shell::AppHandle app) { install::wait_for_camera_device(install::application_host(std::move(app))); }

}
