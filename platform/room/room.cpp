/*
 * Joins a room through the shared engine and turns its callbacks into awaitable streams. connect()
 * sends the connect request and waits for its completion, which runs joined() on the event strand;
 * joined() builds a RoomState, registers it as the room's listener and tells the engine it is
 * ready for events. RoomState turns room events into RoomEvent values on its queue, keeps
 * participant metadata by identity and subscribed track kinds by sid, and tracks the frame streams
 * opened on each track so it can end them. RoomImpl leaves the room on close() or destruction. The
 * room's handle and the track handles it kept are dropped only once the engine confirms it has
 * left.
 */
#include <platform/room/room.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include <platform/log/log.h>
#include <platform/room/async_queue.h>
#include <platform/room/engine.h>

namespace platform::room {

namespace {

using namespace std::chrono_literals;
using engine::Engine;
using engine::HandleBag;
using engine::OwnedHandle;
namespace proto = engine::proto;

constexpr std::string_view log_target = "platform::room";

// Frames the reader has not taken yet. When frames arrive faster than they
// are read, the oldest goes: a reader wants the newest picture, and each
// queued frame pins a decoded buffer of the engine.
constexpr std::size_t frame_queue_capacity = 4;

// How long close() waits for the engine to confirm that it left the room.
constexpr auto close_timeout = 5s;

// "CLIENT_INITIATED" -> "ClientInitiated", the reason's name in the protocol.
std::string reason_name(proto::DisconnectReason reason)
{
    // A value with no name in the enum comes back empty and is shown by its number, as Unknown(n).
    auto const& upper = proto::DisconnectReason_Name(reason);
    if (upper.empty())
        return fmt::format("Unknown({})", static_cast<int>(reason));
    std::string name;
    bool word_start = true;
    // Each underscore is dropped and marks the next letter to stay upper case, and every other
    // letter is lowered. A one-word name therefore keeps only its first letter upper.
    for (char c : upper) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        name += word_start ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        word_start = false;
    }
    return name;
}

// The listener for one frame stream. It is shared by the engine's weak registration, the
// VideoFrameStreamImpl that reads it, and the room's weak list of streams.
struct VideoStreamState final : engine::VideoStreamListener {
    AsyncQueue<I420Frame> frames { frame_queue_capacity };
    // Set by the first frame of an unwanted format, so the warning is logged once per stream, not
    // once per frame.
    std::atomic<bool> warned_about_format { false };

    void on_video_stream_event(proto::VideoStreamEvent const& event, HandleBag& handles) override
    {
        switch (event.message_case()) {
        case proto::VideoStreamEvent::kFrameReceived: {
            auto const& buffer = event.frame_received().buffer();
            // The handle is taken before the format check. A rejected buffer's handle is dropped
            // when `handle` leaves scope at the return; an accepted one moves into the frame.
            auto handle = handles.take(buffer.handle().id());
            auto const& info = buffer.info();
            // With fewer than three planes there is no Y, U and V to index, so the frame is
            // skipped rather than read out of range.
            if (info.type() != proto::I420 || info.components_size() < 3) {
                if (!warned_about_format.exchange(true))
                    log::warn(log_target, "dropping video frames of type {} with {} planes: I420 was asked for",
                        proto::VideoBufferType_Name(info.type()), info.components_size());
                return;
            }
            // The planes live in the engine's memory until the buffer's handle is dropped.
            auto plane = [&](int index) {
                auto const& component = info.components(index);
                return I420Frame::Plane { reinterpret_cast<std::uint8_t const*>(component.data_ptr()), static_cast<int>(component.stride()) };
            };
            // The frame holds the buffer's handle through a shared_ptr, so its plane pointers stay
            // valid while any copy of the frame lives.
            frames.push(I420Frame(info.width(), info.height(), plane(0), plane(1), plane(2), std::make_shared<OwnedHandle>(std::move(handle))));
            break;
        }
        case proto::VideoStreamEvent::kEos:
            frames.close();
            break;
        default:
            break;
        }
    }
};

// The room's listener, shared by RoomImpl, RoomEventsImpl and the engine's weak registration.
// Tracks reach it through weak_from_this without keeping it alive. m_lock guards every map and
// flag, and no queue is pushed or closed while it is held.
class RoomState final : public engine::RoomListener, public std::enable_shared_from_this<RoomState> {
public:
    AsyncQueue<RoomEvent> events;

    void remember_participant(std::string const& identity, std::string const& metadata)
    {
        std::lock_guard lock(m_lock);
        m_metadata[identity] = metadata;
    }

    // False once the room has ended: the stream is not taken on.
    bool add_stream(std::string const& track_sid, std::weak_ptr<VideoStreamState> stream)
    {
        std::lock_guard lock(m_lock);
        if (m_ended)
            return false;
        // Expired entries belong to frame streams already destroyed. Pruning them on each add
        // keeps the list from growing with every stream opened over the room's life.
        std::erase_if(m_streams, [](auto const& entry) { return entry.second.expired(); });
        m_streams.emplace_back(track_sid, std::move(stream));
        return true;
    }

    // The engine keeps a stream of an unsubscribed track open but silent.
    void end_streams_of(std::string const& track_sid)
    {
        // Streams are collected under the lock and closed after it is released, so no queue is
        // closed while m_lock is held.
        std::vector<std::shared_ptr<VideoStreamState>> ending;
        {
            std::lock_guard lock(m_lock);
            for (auto const& [sid, weak] : m_streams) {
                if (sid == track_sid) {
                    if (auto stream = weak.lock())
                        ending.push_back(std::move(stream));
                }
            }
        }
        for (auto const& stream : ending)
            stream->frames.close();
    }

    bool ended()
    {
        std::lock_guard lock(m_lock);
        return m_ended;
    }

    // Ends the event stream and every frame stream of the room.
    void end(AsyncQueue<I420Frame>::Discard frames)
    {
        // Swapping the list out under the lock marks the room ended and empties it in one step. A
        // later add_stream is refused, and a second end() finds nothing left to close.
        std::vector<std::pair<std::string, std::weak_ptr<VideoStreamState>>> streams;
        {
            std::lock_guard lock(m_lock);
            m_ended = true;
            streams.swap(m_streams);
        }
        events.close();
        for (auto const& [sid, weak] : streams) {
            if (auto stream = weak.lock())
                stream->frames.close(frames);
        }
    }

    // A subscribed track's handle must outlive the room's connection: when
    // the engine leaves a room it revisits the handles of every track it ever
    // subscribed us to there, and warns about each one we already dropped
    // (unpublished, ignored or not, and also after the server ended the room).
    // So the room keeps a share of each until the engine has left.
    std::shared_ptr<OwnedHandle> keep_track_handle(OwnedHandle handle)
    {
        // Once the room has left, the handle is not kept. It is dropped when the returned share
        // and every copy made from it are gone.
        auto shared = std::make_shared<OwnedHandle>(std::move(handle));
        std::lock_guard lock(m_lock);
        if (!m_left)
            m_track_handles.push_back(shared);
        return shared;
    }

    // Called once the engine has confirmed leaving.
    void release_track_handles()
    {
        // `released` is declared before the guard, so it is destroyed after the guard. The handles
        // are therefore dropped once m_lock has been released.
        std::vector<std::shared_ptr<OwnedHandle>> released;
        std::lock_guard lock(m_lock);
        m_left = true;
        released.swap(m_track_handles);
    }

    void on_room_event(proto::RoomEvent const& event, HandleBag& handles) override;

private:
    // An identity not remembered yet gets empty metadata.
    RemoteParticipant participant(std::string const& identity)
    {
        std::lock_guard lock(m_lock);
        auto it = m_metadata.find(identity);
        return RemoteParticipant { identity, it != m_metadata.end() ? it->second : std::string() };
    }

    std::mutex m_lock;
    std::map<std::string, std::string> m_metadata; // by participant identity
    // Only audio and video subscriptions are entered here. An unsubscription whose sid is missing
    // produces no event.
    std::map<std::string, TrackKind> m_subscribed_kinds; // by track sid
    std::vector<std::pair<std::string, std::weak_ptr<VideoStreamState>>> m_streams; // by track sid
    std::vector<std::shared_ptr<OwnedHandle>> m_track_handles;
    bool m_ended { false };
    // m_ended is set when the room's streams end (disconnect, end of stream or leave). m_left is
    // set only once the engine confirms leaving.
    bool m_left { false };
};

class RemoteVideoTrackImpl final : public RemoteVideoTrack {
public:
    RemoteVideoTrackImpl(std::shared_ptr<OwnedHandle> handle, std::string sid, std::weak_ptr<RoomState> room)
        : m_handle(std::move(handle))
        , m_sid(std::move(sid))
        , m_room(std::move(room))
    {
    }

    std::string sid() const override { return m_sid; }
    Result<std::unique_ptr<VideoFrameStream>> open_frame_stream() override;

private:
    // Shared with the track's frame streams: the engine ends a stream once
    // its track's handle is dropped, and a stream may outlive this object.
    std::shared_ptr<OwnedHandle> m_handle;
    std::string m_sid;
    std::weak_ptr<RoomState> m_room;
};

// Holds the stream's own handle, its listener state and a share of its track's handle.
class VideoFrameStreamImpl final : public VideoFrameStream {
public:
    VideoFrameStreamImpl(OwnedHandle handle, std::shared_ptr<VideoStreamState> state, std::shared_ptr<OwnedHandle> track)
        : m_handle(std::move(handle))
        , m_state(std::move(state))
        , m_track(std::move(track))
    {
    }
    // Unregisters the listener, then closes the queue with Discard::Queued. After the body, the
    // members go in reverse order: the track share, the state, then the stream's handle.
    ~VideoFrameStreamImpl() override
    {
        Engine::shared().remove_video_stream_listener(m_handle.id());
        m_state->frames.close(AsyncQueue<I420Frame>::Discard::Queued);
    }

    Task<std::optional<I420Frame>> next() override { co_return co_await m_state->frames.next(); }

private:
    OwnedHandle m_handle;
    std::shared_ptr<VideoStreamState> m_state;
    std::shared_ptr<OwnedHandle> m_track;
};

Result<std::unique_ptr<VideoFrameStream>> RemoteVideoTrackImpl::open_frame_stream()
{
    // Refused early when the room is gone or has ended, so no stream is requested for it.
    auto room = m_room.lock();
    if (!room || room->ended())
        return fail("video track {}: its room has ended", m_sid);

    proto::FfiRequest request;
    auto* stream_request = request.mutable_new_video_stream();
    stream_request->set_track_handle(m_handle->id());
    stream_request->set_type(proto::VIDEO_STREAM_NATIVE);
    stream_request->set_format(proto::I420);
    stream_request->set_normalize_stride(true);

    auto& engine = Engine::shared();
    auto state = std::make_shared<VideoStreamState>();
    OwnedHandle stream_handle;
    // The listener is registered inside request_and_route, so no frame event can be routed before
    // it exists. A reply of another arm leaves stream_handle empty, which is reported below.
    auto reply = engine.request_and_route(request, [&](engine::Reply& reply) {
        if (reply.message.message_case() != proto::FfiResponse::kNewVideoStream)
            return;
        stream_handle = reply.handles.take(reply.message.new_video_stream().stream().handle().id());
        engine.add_video_stream_listener(stream_handle.id(), state);
    });
    if (!reply)
        return std::unexpected(reply.error().context(fmt::format("video track {}", m_sid)));
    if (!stream_handle)
        return fail("video track {}: the engine answered a new video stream with {}", m_sid, engine::arm_name(reply->message));
    // The room may have ended after the check at the top. The stream is then still returned, but
    // its queue is already closed.
    if (!room->add_stream(m_sid, state))
        state->frames.close(AsyncQueue<I420Frame>::Discard::Queued);
    // The stream gets a share of the track's handle, so the track stays open while the stream
    // lives, even after this track object is gone.
    return std::make_unique<VideoFrameStreamImpl>(std::move(stream_handle), std::move(state), m_handle);
}

// Runs on the engine's event strand, one event at a time, in the engine's order.
void RoomState::on_room_event(proto::RoomEvent const& event, HandleBag& handles)
{
    switch (event.message_case()) {
    case proto::RoomEvent::kParticipantConnected: {
        auto const& info = event.participant_connected().info().info();
        remember_participant(info.identity(), info.metadata());
        break;
    }
    case proto::RoomEvent::kParticipantMetadataChanged: {
        auto const& changed = event.participant_metadata_changed();
        remember_participant(changed.participant_identity(), changed.metadata());
        break;
    }
    case proto::RoomEvent::kParticipantDisconnected: {
        std::lock_guard lock(m_lock);
        m_metadata.erase(event.participant_disconnected().participant_identity());
        break;
    }
    case proto::RoomEvent::kTrackSubscribed: {
        auto const& subscribed = event.track_subscribed();
        auto const& info = subscribed.track().info();
        // The handle is kept before the kind check, so a track of any kind has its handle held
        // until the room has left.
        auto track_handle = keep_track_handle(handles.take(subscribed.track().handle().id()));
        TrackKind kind;
        if (info.kind() == proto::KIND_VIDEO)
            kind = TrackKind::Video;
        else if (info.kind() == proto::KIND_AUDIO)
            kind = TrackKind::Audio;
        else
            break;
        {
            std::lock_guard lock(m_lock);
            m_subscribed_kinds[info.sid()] = kind;
        }
        // For audio, track.video stays null; only a video track can open frame streams.
        RemoteTrack track { kind, info.sid(), nullptr };
        if (kind == TrackKind::Video)
            track.video = std::make_unique<RemoteVideoTrackImpl>(std::move(track_handle), info.sid(), weak_from_this());
        // A publication's sid is its track's sid.
        events.push(TrackSubscribed { std::move(track), TrackPublication { info.sid() }, participant(subscribed.participant_identity()) });
        break;
    }
    case proto::RoomEvent::kTrackUnsubscribed: {
        auto const& unsubscribed = event.track_unsubscribed();
        std::optional<TrackKind> kind;
        {
            std::lock_guard lock(m_lock);
            // extract removes the sid, so a second unsubscription of the same sid yields no event.
            if (auto node = m_subscribed_kinds.extract(unsubscribed.track_sid()))
                kind = node.mapped();
        }
        // Streams of the sid end even when its kind is unknown here.
        end_streams_of(unsubscribed.track_sid());
        if (!kind)
            break;
        events.push(TrackUnsubscribed { RemoteTrack { *kind, unsubscribed.track_sid(), nullptr }, TrackPublication { unsubscribed.track_sid() },
            participant(unsubscribed.participant_identity()) });
        break;
    }
    case proto::RoomEvent::kTrackUnpublished: {
        auto const& unpublished = event.track_unpublished();
        // An unpublication is passed on whatever the track's kind, and leaves m_subscribed_kinds
        // untouched.
        events.push(TrackUnpublished { TrackPublication { unpublished.publication_sid() }, participant(unpublished.participant_identity()) });
        break;
    }
    case proto::RoomEvent::kDisconnected:
        // The Disconnected event is pushed before end() closes the queue, so a reader receives it
        // as the last event.
        events.push(Disconnected { reason_name(event.disconnected().reason()) });
        end(AsyncQueue<I420Frame>::Discard::Nothing);
        break;
    case proto::RoomEvent::kEos:
        // The end of the room's stream ends everything without pushing an event.
        end(AsyncQueue<I420Frame>::Discard::Nothing);
        break;
    default:
        break;
    }
}

// m_closed makes close() and the destructor leave at most once between them.
class RoomImpl final : public Room {
public:
    RoomImpl(OwnedHandle handle, std::string name, std::shared_ptr<RoomState> state)
        : m_handle(std::move(handle))
        , m_name(std::move(name))
        , m_state(std::move(state))
    {
    }
    ~RoomImpl() override
    {
        // Destruction leaves without waiting. The completion's captures keep the handle, the state
        // and the queue alive until the engine confirms.
        if (!m_closed.exchange(true))
            leave();
    }

    std::string name() const override { return m_name; }

    Task<Result<>> close() override
    {
        // A second close() succeeds at once, even while the first is still waiting.
        if (m_closed.exchange(true))
            co_return Result<> {};
        auto done = leave();
        // The timer holds the queue only weakly, so a timer firing after close() has returned
        // finds it gone. Whichever of the completion and the timer pushes first decides the
        // result.
        auto timeout = runtime::spawn(
            [](std::weak_ptr<AsyncQueue<Result<>>> done) -> Task<void> {
                co_await runtime::sleep(close_timeout);
                if (auto queue = done.lock())
                    queue->push(fail("leaving the room: the engine did not confirm within {} s", close_timeout.count()));
            }(done),
            "room close timeout");
        auto result = co_await done->next();
        // Stops the timer once an outcome has arrived.
        timeout.abort();
        if (!result)
            co_return fail("leaving the room: no answer from the engine");
        co_return std::move(*result);
    }

private:
    // Ends the room's streams at once and asks the engine to leave; the room's
    // handle and its share of the track handles are dropped when the engine
    // has left. The queue gets the outcome.
    std::shared_ptr<AsyncQueue<Result<>>> leave()
    {
        // Streams end and the listener is removed before the request is sent, so readers stop at
        // once rather than at the engine's confirmation.
        m_state->end(AsyncQueue<I420Frame>::Discard::Queued);
        auto& engine = Engine::shared();
        engine.remove_room_listener(m_handle.id());
        auto done = std::make_shared<AsyncQueue<Result<>>>();

        proto::FfiRequest request;
        auto* disconnect = request.mutable_disconnect();
        disconnect->set_room_handle(m_handle.id());
        disconnect->set_reason(proto::CLIENT_INITIATED);
        auto const async_id = engine.next_async_id();
        disconnect->set_request_async_id(async_id);
        // From here m_handle is empty. The room's handle lives on in the completion's capture and
        // is reset there once the engine confirms.
        auto handle = std::make_shared<OwnedHandle>(std::move(m_handle));
        auto reply = engine.request_async(request, async_id, [handle, state = m_state, done](proto::FfiEvent const&, HandleBag&) {
            handle->reset();
            state->release_track_handles();
            done->push(Result<> {});
        });
        // A failed send and an answer of another arm are reported through the same queue, so
        // close() reads every outcome from one place. After a wrong answer, the completion is
        // forgotten.
        if (!reply) {
            done->push(std::unexpected(reply.error().context("leaving the room")));
        } else if (reply->message.message_case() != proto::FfiResponse::kDisconnect) {
            engine.forget(async_id);
            done->push(fail("leaving the room: the engine answered with {}", engine::arm_name(reply->message)));
        }
        return done;
    }

    OwnedHandle m_handle;
    std::string m_name;
    std::shared_ptr<RoomState> m_state;
    std::atomic<bool> m_closed { false };
};

// Shares RoomState with the room, so events stay readable after the Room object is gone, until the
// queue is closed.
class RoomEventsImpl final : public RoomEvents {
public:
    explicit RoomEventsImpl(std::shared_ptr<RoomState> state)
        : m_state(std::move(state))
    {
    }
    Task<std::optional<RoomEvent>> next() override { co_return co_await m_state->events.next(); }

private:
    std::shared_ptr<RoomState> m_state;
};

// Runs on the engine's event strand when the connect callback arrives.
Result<Connection> joined(proto::ConnectCallback const& callback, HandleBag& handles)
{
    switch (callback.message_case()) {
    case proto::ConnectCallback::kError:
        // The engine's error text passes through redact(), so a token it quotes does not reach the
        // caller.
        return fail(Engine::shared().redact(callback.error()));
    case proto::ConnectCallback::kResult:
        break;
    default:
        return fail("the engine's connect callback carries {}", engine::arm_name(callback));
    }
    auto const& result = callback.result();
    auto state = std::make_shared<RoomState>();
    // Participants already present at joining are remembered, since no participant-connected event
    // comes for them.
    for (auto const& remote : result.participants())
        state->remember_participant(remote.participant().info().identity(), remote.participant().info().metadata());

    auto& engine = Engine::shared();
    auto room_handle = handles.take(result.room().handle().id());
    auto const room_handle_id = room_handle.id();
    // The listener is registered before the engine is told it may send room events, so no event is
    // routed to nothing.
    engine.add_room_listener(room_handle_id, state);
    auto room = std::make_shared<RoomImpl>(std::move(room_handle), result.room().info().name(), state);

    // The engine holds the room's events back until we are ready for them.
    proto::FfiRequest ready;
    ready.mutable_ready_for_room_event()->set_room_handle(room_handle_id);
    // Should this request fail, `room` is destroyed on return, and its destructor leaves the room
    // again.
    auto reply = engine.request(ready);
    if (!reply)
        return std::unexpected(reply.error());
    if (reply->message.message_case() != proto::FfiResponse::kReadyForRoomEvent)
        return fail("the engine answered ready-for-events with {}", engine::arm_name(reply->message));
    return Connection { std::move(room), std::make_unique<RoomEventsImpl>(std::move(state)) };
}

}

Task<Result<Connection>> connect(std::string url, std::string token, RoomOptions options)
{
    auto& engine = Engine::shared();
    // Remembered before the request, so an error or log record quoting this token is redacted.
    engine.remember_token(token);
    auto outcome = std::make_shared<AsyncQueue<Result<Connection>>>();

    proto::FfiRequest request;
    auto* connect = request.mutable_connect();
    connect->set_url(url);
    connect->set_token(token);
    connect->mutable_options()->set_auto_subscribe(options.auto_subscribe);
    auto const async_id = engine.next_async_id();
    connect->set_request_async_id(async_id);

    // Should this task be aborted, the outcome is dropped on arrival: a joined
    // room then leaves again as its last owner goes.
    auto reply = engine.request_async(request, async_id, [outcome](proto::FfiEvent const& event, HandleBag& handles) {
        // Closing after the push lets the awaiting next() take the one outcome. A later next() on
        // the closed queue has no value to return.
        outcome->push(joined(event.connect(), handles));
        outcome->close();
    });
    if (!reply)
        co_return std::unexpected(reply.error());
    if (reply->message.message_case() != proto::FfiResponse::kConnect) {
        engine.forget(async_id);
        co_return fail("the engine answered connect with {}", engine::arm_name(reply->message));
    }
    // A reply under another async id would leave the completion registered here unmatched, so it
    // is forgotten.
    if (reply->message.connect().async_id() != async_id) {
        engine.forget(async_id);
        co_return fail("the engine answered connect under async id {} instead of {}", reply->message.connect().async_id(), async_id);
    }
    // Waits on the connect completion. An empty result means the queue was closed without a value.
    auto result = co_await outcome->next();
    if (!result)
        co_return fail("connect ended without an answer from the engine");
    co_return std::move(*result);
}

}
