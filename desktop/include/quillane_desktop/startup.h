#pragma once
// Start-up's choice of frame sink: the platform's, or one that drops every
// frame when the platform has none, so the application still runs.

#include <memory>

#include <platform/base/error.h>
#include <vcam_core/frame_sink.h>

namespace quillane_desktop {

// Logs "virtual camera unavailable: <error>" (error, target quillane_desktop)
// when `made` failed, and gives a NullSink in its place.
std::unique_ptr<vcam_core::sink::FrameSink> frame_sink_or_null(platform::Result<std::unique_ptr<vcam_core::sink::FrameSink>> made);

}
