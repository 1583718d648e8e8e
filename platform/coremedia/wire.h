#pragma once
// Internal: the messages between a provider service and its clients, over a
// Unix seqpacket socket. A message is a header and a small payload, with at most
// one fd attached (a pixel buffer's shared memory, the first time a stream
// session mentions it, or the first time since the service said to forget it).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <platform/base/error.h>
#include <platform/base/runtime_folder.h>
#include <platform/coremedia/media.h>
#include <platform/coremedia/surface.h>

namespace platform::coremedia::wire {

enum class Kind : std::uint32_t {
    // client -> service; each is answered by one Reply with the same request number
    ReadProperty = 1, // object, arg = selector
    CopyBufferQueue = 2, // object = stream; reply arg = capacity
    StartStream = 3, // object = stream
    StopStream = 4, // object = stream
    // client -> service, not answered: a sample for a started sink stream
    Enqueue = 5, // object = stream, payload = Sample
    // service -> client
    Reply = 100, // status 0: payload is the value; else payload is the error text
    Taken = 101, // object = stream: the oldest enqueued sample left the client's queue;
                 // status 1: it was refused, payload = why
    Sample = 102, // object = stream, payload = Sample
    Refused = 103, // payload = why; the service then closes the connection
    Forget = 104, // object = stream, payload = Forget: the extension let go of a surface it sent;
                  // the client lets go of it too, and the surface's next Sample brings its fd again
};

struct Header {
    Kind kind;
    std::uint32_t request;
    std::uint32_t object;
    std::uint32_t arg;
    std::int32_t status;
    std::uint32_t size; // payload bytes
};

// A MediaTime as it crosses; `valid` is 0 or 1.
struct Time {
    std::int64_t value;
    std::int32_t timescale;
    std::uint32_t valid;
};

// The payload of Enqueue and Sample, as it crosses.
struct Sample {
    std::uint64_t surface_id;
    std::uint64_t sequence;
    std::uint64_t host_time_ns;
    std::uint32_t discontinuity;
    std::uint32_t reserved;
    Time duration;
    Time presentation_time;
    Time decode_time;
};

// The payload of Forget, as it crosses.
struct Forget {
    std::uint64_t surface_id;
};

// What a Sample payload says, in this process's types.
struct SampleFields {
    std::uint64_t surface_id { 0 };
    std::uint64_t sequence { 0 };
    std::uint64_t host_time_ns { 0 };
    std::uint32_t discontinuity { 0 };
    SampleTiming timing;
};

Sample encode_sample(SampleFields const&);
// Refuses a payload of another size, or a field its type cannot hold, saying which.
Result<SampleFields> decode_sample(std::span<std::byte const> payload);

inline constexpr std::size_t max_payload = 16 * 1024;
inline constexpr std::uint32_t system_object = 1;
// Buffer queues hold a few samples (the camera's input stream holds 2); a
// capacity beyond this is refused on both sides.
inline constexpr std::uint32_t max_queue_capacity = 64;

struct Message {
    Header header { };
    std::vector<std::byte> payload;
    UniqueFd fd;
};

using Deadline = std::chrono::steady_clock::time_point;
// Never waits: gives up at once when the socket's buffer is full.
inline constexpr Deadline no_wait { };

// Both are safe to call from several threads on one socket: a seqpacket send
// is one message. While the socket's buffer is full, waits until `deadline`.
Result<> send(int socket, Header header, std::span<std::byte const> payload, int fd = -1, Deadline deadline = no_wait);
// Waits for the next message. An orderly end of the peer is an error "closed".
// An fd that does not fit in this process (its fd limit) is left out.
Result<Message> receive(int socket);

template<typename T>
std::span<std::byte const> bytes_of(T const& value)
{
    return std::as_bytes(std::span(&value, 1));
}

// Where providers publish their sockets: <root>/coremedia, with root
// $PLATFORM_RUNDIR, else $XDG_RUNTIME_DIR/quillane-platform, else
// /tmp/quillane-platform-<uid>. Another user can take that last name first; then
// root is $XDG_CACHE_HOME/quillane-platform (~/.cache/quillane-platform)
// instead. Both levels are private folders of this user (private_directory.h).
using SocketDirectory = RuntimeFolder;
// For a provider: made when missing.
Result<SocketDirectory> make_socket_directory();
// For a client: those of the folders above that exist, in which a provider of
// this user may have published.
Result<std::vector<std::filesystem::path>> published_socket_directories();

}
