// The desktop side and the camera extension keep their own copies of the
// device contract on purpose; this is what keeps the copies equal.

#include <string_view>

#include <gtest/gtest.h>

#include <camera-extension/CameraProvider.h>
#include <vcam_core/device_contract.h>

namespace extension_side = io_quillane_desktop_camera;
namespace desktop_side = vcam_core;

TEST(DeviceContract, both_executables_hold_the_same_values)
{
    EXPECT_EQ(std::string_view(desktop_side::DEVICE_UID), extension_side::DEVICE_UID);
    EXPECT_EQ(desktop_side::OUTPUT_WIDTH, extension_side::OUTPUT_WIDTH);
    EXPECT_EQ(desktop_side::OUTPUT_HEIGHT, extension_side::OUTPUT_HEIGHT);
    EXPECT_EQ(desktop_side::PIXEL_FORMAT_BGRA, extension_side::coremedia::pixel_format_bgra);
    EXPECT_EQ(platform::coremedia::MediaTime::make(desktop_side::FRAME_DURATION_VALUE, desktop_side::FRAME_DURATION_TIMESCALE), extension_side::FRAME_DURATION);
    EXPECT_EQ(std::string_view(desktop_side::ACTIVATION_IDENTIFIER), extension_side::EXTENSION_IDENTIFIER);
}
