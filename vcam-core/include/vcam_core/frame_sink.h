#pragma once
// Where frames leave the camera session.

#include <cstddef>
#include <cstdint>
#include <span>

#include <platform/base/error.h>

namespace vcam_core::sink {

// One 1280 x 720 frame: rows of B, G, R, A pixels, top row first, `stride`
// bytes apart. Every call is made while holding the session's sink mutex, from
// whichever thread holds it.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual platform::Result<> push_bgra(std::span<std::uint8_t const> data, std::size_t stride) = 0;
    // Stop output for now.
    virtual void idle() { }
};

// Accepts and drops every frame.
class NullSink final : public FrameSink {
public:
    platform::Result<> push_bgra(std::span<std::uint8_t const>, std::size_t) override { return {}; }
};

}
