#pragma once
// The bridge's record of one open sink stream. Opaque to the bridge's callers.

#include <cstdint>
#include <memory>

#include <platform/coremedia/device_interface.h>
#include <platform/coremedia/media.h>

struct QlvcSink {
    platform::coremedia::ObjectId device { 0 };
    platform::coremedia::ObjectId stream { 0 };
    std::shared_ptr<platform::coremedia::SimpleQueue> queue;
    std::shared_ptr<platform::coremedia::PixelBufferPool> pool; // may be null
    std::int32_t width { 0 };
    std::int32_t height { 0 };
};
