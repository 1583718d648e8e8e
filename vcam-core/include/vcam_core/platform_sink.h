#pragma once
// The frame sink of this platform, and whether the camera extension's device exists.

#include <memory>

#include <platform/base/error.h>
#include <vcam_core/frame_sink.h>

namespace vcam_core::sink {

// A new sink into the camera extension, closed until its first frame. Opens
// and logs nothing.
platform::Result<std::unique_ptr<FrameSink>> platform_sink();

}

namespace vcam_core::sink::macos {

// True when the camera extension's device (DEVICE_UID) exists. Any thread.
bool device_present();

}
