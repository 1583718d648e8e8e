#pragma once
// Camera-extension installation: asks for activation while the application
// runs from /Applications, and turns the system's answers into the
// camera-driver state (app_state.h).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <quillane_desktop/app_state.h>
#include <vcam_core/activation.h>

namespace platform::shell {
class AppHandle;
}

namespace quillane_desktop {

// Records MoveToApplications outside /Applications; otherwise submits an
// activation request. Returns at once; outcomes arrive later on the main thread.
void install_driver(platform::shell::AppHandle const&);

// Body of the thread started after an activation: gives up after 20 checks a
// second apart and records NeedsReboot.
void wait_for_camera_device(platform::shell::AppHandle);

// The System Settings page that approves the camera extension on the running
// system version, and the instruction text that goes with it. Runs
// /usr/bin/sw_vers on every call and blocks while it runs.
struct ApprovalPane {
    std::string_view url;
    std::string_view text;
};
ApprovalPane approval_pane();
// The choice for one output of `sw_vers -productVersion`; nothing when it could not be run.
ApprovalPane approval_pane_for(std::optional<std::string_view> sw_vers_output);

namespace install {

// What installation uses of the shell and the system. The application's host
// goes through the application handle; tests put their own in its place.
class Host {
public:
    virtual ~Host() = default;
    virtual bool in_applications() = 0;
    virtual void activate(vcam_core::ActivationCallback) = 0;
    virtual bool device_present() = 0;
    virtual void sleep(std::chrono::seconds) = 0;
    virtual void set_driver(CameraDriver, std::optional<std::string> message) = 0;
};

std::shared_ptr<Host> application_host(platform::shell::AppHandle);

void install_driver(std::shared_ptr<Host>);
void wait_for_camera_device(std::shared_ptr<Host>);

// The callback handed to activate_extension: maps each outcome to a driver state.
class OnActivationOutcome {
public:
    explicit OnActivationOutcome(std::shared_ptr<Host> host)
        : m_host(std::move(host))
    {
    }
    void operator()(vcam_core::Activation, std::string message) const;

private:
    std::shared_ptr<Host> m_host;
};

}

}
