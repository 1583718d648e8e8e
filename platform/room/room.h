#pragma once
// The LiveKit room client: connect with URL, token and options, the joined
// room's name, its event stream, remote video tracks and their I420 frame
// streams, close. Implemented over LiveKit's own client engine.
//
// Threads: every operation may be called from any task of the shared runtime.
// Events and frames are queued by the engine's threads and handed out in
// arrival order. Nothing here blocks a thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <platform/base/error.h>
#include <platform/runtime/runtime.h>

namespace platform::room {

using runtime::Task;

enum class TrackKind { Audio, Video };

// One decoded picture in I420. The planes stay valid while the frame (or a
// copy of it) lives; they are released with its last copy.
class I420Frame {
public:
    struct Plane {
        std::uint8_t const* data;
        int stride;
    };
    I420Frame(std::uint32_t width, std::uint32_t height, Plane y, Plane u, Plane v, std::shared_ptr<void const> owner)
        : m_width(width)
        , m_height(height)
        , m_y(y)
        , m_u(u)
        , m_v(v)
        , m_owner(std::move(owner))
    {
    }
    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    Plane y() const { return m_y; }
    Plane u() const { return m_u; }
    Plane v() const { return m_v; }

private:
    std::uint32_t m_width;
    std::uint32_t m_height;
    Plane m_y;
    Plane m_u;
    Plane m_v;
    std::shared_ptr<void const> m_owner;
};

// Decoded frames of one remote video track, in arrival order (other buffer
// kinds are converted to I420 by the engine). A reader that falls behind
// loses the oldest frames: only the newest few wait for it. The stream keeps
// its track alive; it does not need the RemoteVideoTrack object.
class VideoFrameStream {
public:
    virtual ~VideoFrameStream() = default;
    // The next frame, or nothing once the stream has ended (the track went away
    // or its room was closed). An aborted caller stops here.
    virtual Task<std::optional<I420Frame>> next() = 0;
};

class RemoteVideoTrack {
public:
    virtual ~RemoteVideoTrack() = default;
    virtual std::string sid() const = 0;
    virtual Result<std::unique_ptr<VideoFrameStream>> open_frame_stream() = 0;
};

struct RemoteTrack {
    TrackKind kind;
    std::string sid;
    // Set for video tracks only; whoever takes it owns it.
    std::unique_ptr<RemoteVideoTrack> video;
};

struct TrackPublication {
    std::string sid;
};

// A snapshot of the participant as the room knew it when the event happened.
struct RemoteParticipant {
    std::string identity;
    std::string metadata;
};

struct TrackSubscribed {
    RemoteTrack track;
    TrackPublication publication;
    RemoteParticipant participant;
};

struct TrackUnsubscribed {
    RemoteTrack track;
    TrackPublication publication;
    RemoteParticipant participant;
};

struct TrackUnpublished {
    TrackPublication publication;
    RemoteParticipant participant;
};

struct Disconnected {
    // The reason's name as the LiveKit protocol names it: "ClientInitiated",
    // "ServerShutdown", "RoomDeleted", ...
    std::string reason;
};

// Every other event of the engine is dropped.
using RoomEvent = std::variant<TrackSubscribed, TrackUnsubscribed, TrackUnpublished, Disconnected>;

class RoomEvents {
public:
    virtual ~RoomEvents() = default;
    // The next event, or nothing once the stream has ended.
    virtual Task<std::optional<RoomEvent>> next() = 0;
};

class Room {
public:
    virtual ~Room() = default;
    virtual std::string name() const = 0;
    // Leaves the room; finishes in bounded time. Afterwards every frame stream
    // of this room ends and the event stream ends.
    virtual Task<Result<>> close() = 0;
};

struct RoomOptions {
    bool auto_subscribe { true };
};

struct Connection {
    std::shared_ptr<Room> room;
    std::unique_ptr<RoomEvents> events;
};

// Joins a room. The error's message is the engine's own text, with the token
// replaced by "[room token]" wherever it quotes it; so are the engine's log
// records.
Task<Result<Connection>> connect(std::string url, std::string token, RoomOptions options);

}
