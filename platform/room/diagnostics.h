#pragma once
// What tests and benchmarks may observe of the room client's engine.

#include <cstddef>

namespace platform::room {

// Engine handles (rooms, tracks, streams, frame buffers, ...) this process
// owns right now. Back at its earlier value once everything was released.
std::size_t live_engine_handle_count();

}
