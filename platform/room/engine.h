#pragma once
// The one process-wide LiveKit client engine (livekit_ffi): requests and their
// replies, asynchronous completions matched by async id, events routed to the
// rooms and frame streams they concern, and an owner for every engine handle.
//
// Threads: the engine calls back on its own threads; the callback copies the
// bytes, posts them to one strand of the shared runtime and returns. Every
// event is handled on that strand, in the order the engine sent them, so
// completions and listeners run there and must not block.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <livekit_ffi.pb.h>

#include <platform/base/error.h>
#include <platform/runtime/runtime.h>

namespace platform::room::engine {

namespace proto = livekit::proto;

// The engine's C entry points. Tests install their own before first use to
// count drops or to answer a request before it returns.
struct Api {
    using Callback = void (*)(std::uint8_t const* data, std::size_t size);
    void (*initialize)(Callback, bool capture_logs, char const* sdk, char const* sdk_version);
    std::uint64_t (*request)(std::uint8_t const* data, std::size_t size, std::uint8_t const** reply, std::size_t* reply_size);
    bool (*drop_handle)(std::uint64_t handle);
    void (*dispose)();
};
Api real_api();
// Must run before the engine's first use; the engine keeps the first Api it sees.
void install_api(Api);

// Owns one engine handle and drops it exactly once.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(std::uint64_t id);
    OwnedHandle(OwnedHandle&& other) noexcept
        : m_id(std::exchange(other.m_id, 0))
    {
    }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }
    OwnedHandle(OwnedHandle const&) = delete;
    OwnedHandle& operator=(OwnedHandle const&) = delete;
    ~OwnedHandle() { reset(); }

    std::uint64_t id() const { return m_id; }
    explicit operator bool() const { return m_id != 0; }
    void reset();

private:
    std::uint64_t m_id { 0 };
};

// Handles owned by this process right now (tests check that none leak).
std::size_t live_handle_count();

// Every handle found in one message from the engine. Whoever wants one takes
// it; the rest are dropped with the bag.
class HandleBag {
public:
    static HandleBag collect(google::protobuf::Message const&);
    OwnedHandle take(std::uint64_t id);

private:
    std::map<std::uint64_t, OwnedHandle> m_handles;
};

struct Reply {
    proto::FfiResponse message;
    HandleBag handles;
};

using Completion = std::function<void(proto::FfiEvent const&, HandleBag&)>;

class RoomListener {
public:
    virtual ~RoomListener() = default;
    virtual void on_room_event(proto::RoomEvent const&, HandleBag&) = 0;
};

class VideoStreamListener {
public:
    virtual ~VideoStreamListener() = default;
    virtual void on_video_stream_event(proto::VideoStreamEvent const&, HandleBag&) = 0;
};

// What stands in a text from the engine where it quoted a room token.
inline constexpr std::string_view redacted_token = "[room token]";

// Replaces every bearer credential and every JWT-shaped text with
// redacted_token: the engine also quotes tokens nobody handed us, such as the
// one the server issues for resuming, which it sends at reconnection.
std::string redact_credentials(std::string text);

class Engine {
public:
    // Initialised on first use; disposed when the process exits.
    static Engine& shared();

    // A request with a synchronous reply.
    Result<Reply> request(proto::FfiRequest const&);

    std::uint64_t next_async_id() { return m_next_async_id.fetch_add(1); }
    // Registers `completion` under `async_id` (which the request carries as
    // its request_async_id), then sends the request. The completion runs once,
    // on the event strand, when the engine's callback for it arrives.
    Result<Reply> request_async(proto::FfiRequest const&, std::uint64_t async_id, Completion);
    // Drops a completion whose callback will never come.
    void forget(std::uint64_t async_id);

    // Sends the request and, before any event can be routed, lets `route`
    // register listeners for what the reply names.
    Result<Reply> request_and_route(proto::FfiRequest const&, std::function<void(Reply&)> const& route);

    // Listeners are held weakly: a listener that is gone gets nothing.
    void add_room_listener(std::uint64_t room_handle, std::weak_ptr<RoomListener>);
    void remove_room_listener(std::uint64_t room_handle);
    void add_video_stream_listener(std::uint64_t stream_handle, std::weak_ptr<VideoStreamListener>);
    void remove_video_stream_listener(std::uint64_t stream_handle);

    // The engine quotes a refused token whole, in its errors and its log
    // records; a token must not reach the page, the tray or the log. Texts
    // from the engine pass through redact(), which replaces every token
    // remembered here, then what redact_credentials() finds.
    void remember_token(std::string const& token);
    std::string redact(std::string text) const;

    // Internal: called from the engine's callback and at exit.
    void post_event(std::string bytes);
    void drop_handle(std::uint64_t id);
    void dispose();

private:
    explicit Engine(Api);
    Result<Reply> send(proto::FfiRequest const&);
    void dispatch(std::string const& bytes);
    void forward_logs(proto::LogBatch const&);

    Api m_api;
    runtime::Executor m_strand;
    std::atomic<std::uint64_t> m_next_async_id { 1 };
    std::atomic<bool> m_disposed { false };

    // A token is kept as its first bytes, its size and a hash of the whole:
    // enough to find it again, and a token of megabytes costs no more.
    struct RememberedToken {
        std::string head;
        std::size_t size;
        std::size_t hash;
        bool operator==(RememberedToken const&) const = default;
    };
    mutable std::mutex m_tokens_lock;
    std::deque<RememberedToken> m_tokens; // newest last

    std::mutex m_pending_lock;
    std::map<std::uint64_t, Completion> m_pending;

    // Held while a routed request is sent and its listeners registered, and
    // while an event looks up its listener; never while a listener runs.
    std::recursive_mutex m_routes_lock;
    std::map<std::uint64_t, std::weak_ptr<RoomListener>> m_rooms;
    std::map<std::uint64_t, std::weak_ptr<VideoStreamListener>> m_video_streams;
};

// Text naming the oneof arm a reply or callback carries, for error messages.
std::string arm_name(google::protobuf::Message const&, char const* oneof = "message");

}
