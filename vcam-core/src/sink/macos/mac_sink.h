#pragma once
// The frame sink that writes into the camera extension's sink stream through
// the sink bridge. Opens the stream on the first frame, at most once every 2
// seconds, and closes it when told to go idle. No lock of its own: its caller
// holds the session's sink mutex around every call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <vcam_core/frame_sink.h>

#include "../qlvc_sink.h"

namespace vcam_core::sink::macos {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The bridge calls a sink makes; tests put fakes in their place.
struct Bridge {
    std::function<QlvcSink*(char const* device_uid, std::int32_t width, std::int32_t height, int* code)> open { qlvc_sink_open };
    std::function<int(QlvcSink*, std::uint8_t const* frame, std::size_t stride)> push { qlvc_sink_push };
    std::function<void(QlvcSink*)> close { qlvc_sink_close };
};

inline constexpr std::chrono::seconds open_gate { 2 };

class MacSink final : public FrameSink {
public:
    MacSink();
    MacSink(Clock, Bridge);
    ~MacSink() override;
    MacSink(MacSink const&) = delete;
    MacSink& operator=(MacSink const&) = delete;

    // Precondition: `data` holds `stride` x 720 bytes and `stride` is at
    // least 1280 x 4; anything less stops the process.
    platform::Result<> push_bgra(std::span<std::uint8_t const> data, std::size_t stride) override;
    void idle() override;

private:
    void close();

    QlvcSink* m_handle { nullptr }; // null: closed. Owned: only close() releases it.
    std::optional<std::chrono::steady_clock::time_point> m_last_attempt; // start of the last open attempt
    Clock m_clock;
    Bridge m_bridge;
};

}
