#pragma once
// Camera-extension installation: asks for activation while the application
// runs from /Applications, and turns the system's answers into the
// camera-driver state (app_state.h).

#include <string_view>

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
// system version, and the instruction text that goes with it.
struct ApprovalPane {
    std::string_view url;
    std::string_view text;
};
ApprovalPane approval_pane();

}
