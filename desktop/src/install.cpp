// FIXME: Temporary stand-in so that the page's install command links; the
// camera-extension installation replaces this file.
#include <quillane_desktop/install.h>

#include <platform/shell/shell.h>

namespace quillane_desktop {

void install_driver(platform::shell::AppHandle const&) { }

void wait_for_camera_device(platform::shell::AppHandle) { }

ApprovalPane approval_pane()
{
    return { "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
        "Click Open System Settings, then under Camera Extensions turn on Zelvora." };
}

}
