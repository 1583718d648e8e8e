// What the connection's classes share from outside them: the answer deadline
// and the count of live queues.
#include <platform/coremedia/connection.h>

#include <platform/coremedia/testing.h>

namespace platform::coremedia {

// How long one operation waits for an extension, connecting included: a
// stopped extension must not hold a client (or the frame pump) up for long.
constexpr auto answer_timeout = std::chrono::milliseconds(750);
std::atomic<std::int64_t> s_live_queues { 0 };

wire::Deadline answer_deadline() { return std::chrono::steady_clock::now() + answer_timeout; }

std::string text_of(wire::Message const& message)
{
    return std::string(reinterpret_cast<char const*>(message.payload.data()), message.payload.size());
}

Error device_gone() { return Error("the device's extension has gone"); }

namespace testing {

std::int64_t live_stream_queues() { return s_live_queues.load(); }
std::int64_t live_surfaces() { return live_surface_count(); }

}

}
