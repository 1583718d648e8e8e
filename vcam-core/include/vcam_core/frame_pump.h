#pragma once
// The frame pump: turns the persona's video into camera frames, at most one
// every 25 ms, letterboxed into 1280 x 720 BGRA and pushed into the sink.

#include <chrono>
#include <functional>
#include <memory>

#include <platform/room/room.h>
#include <platform/runtime/runtime.h>
#include <vcam_core/device_contract.h>
#include <vcam_core/sink_mutex.h>
#include <vcam_core/status.h>

namespace vcam_core {

inline constexpr std::chrono::milliseconds FRAME_INTERVAL { 25 };

// Monotonic time as the pump sees it; tests drive it by hand.
using PumpClock = std::function<std::chrono::steady_clock::time_point()>;

// Runs until the track's frame stream ends (silently) or the task is aborted,
// which takes effect at its next wait for a frame; a frame in hand is pushed first.
platform::runtime::Task<void> pump_frames(std::unique_ptr<platform::room::RemoteVideoTrack> track,
    std::shared_ptr<SinkMutex> sink, StatusSender status_tx, PumpClock clock = std::chrono::steady_clock::now);

}
