/*
 * Connects the process to the engine's C interface. Engine::shared builds one Engine on first use,
 * initialises the engine with on_engine_event as its callback, and arranges disposal at exit. A
 * request is serialised, sent synchronously through the Api table, and decoded; every handle found
 * in a reply or an event is wrapped in an OwnedHandle, which counts live handles and drops the
 * engine's handle on reset. Events arrive on engine threads, are copied and posted to a strand,
 * and are then decoded by dispatch. dispatch completes pending async requests, forwards log
 * records through redaction, and hands room and video stream events to listeners registered by
 * handle.
 */
#include <platform/room/engine.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include <platform/log/log.h>
#include <platform/room/diagnostics.h>

extern "C" {
// The engine's C entry points. real_api packs them into an Api, and install_api can put another
// table in their place before first use.
void livekit_ffi_initialize(void (*callback)(std::uint8_t const*, std::size_t), bool capture_logs, char const* sdk, char const* sdk_version);
std::uint64_t livekit_ffi_request(std::uint8_t const* data, std::size_t size, std::uint8_t const** reply, std::size_t* reply_size);
bool livekit_ffi_drop_handle(std::uint64_t handle);
void livekit_ffi_dispose();
}

namespace platform::room::engine {

namespace {

constexpr std::string_view log_target = "platform::room";

// Each remembered token keeps its first remembered_head bytes as a search key, plus its length and
// a hash of the whole. At most remembered_tokens are kept.
constexpr std::size_t remembered_tokens = 16;
constexpr std::size_t remembered_head = 32;

std::atomic<std::size_t> s_live_handles { 0 };

std::mutex s_api_lock;
// Guarded by s_api_lock. The first Api installed stays, whether install_api or Engine::shared
// installed it.
std::optional<Api> s_installed_api;

// Set before the engine is initialised, so its first callbacks find it.
std::atomic<Engine*> s_engine { nullptr };

// The engine's only entry into our code: copy, hand off, return.
extern "C" void on_engine_event(std::uint8_t const* data, std::size_t size) noexcept
{
    try {
        // Null once dispose_at_exit has run, so callbacks after that point do nothing.
        if (auto* engine = s_engine.load())
            engine->post_event(std::string(reinterpret_cast<char const*>(data), size));
    } catch (...) {
        // Nothing may cross back into the engine; an event we cannot even copy is lost.
    }
}

// By the time exit handlers run, this thread's thread-locals are gone, and the
// engine's runtime needs its own: shut it down from a fresh thread.
// Events that arrive from here on are dropped: the process is ending, and
// what would handle them is being torn down.
void dispose_at_exit()
{
    s_engine.store(nullptr);
    // join waits until disposal has finished before the exit handler returns.
    std::thread([] { Engine::shared().dispose(); }).join();
}

// The engine's records go under the facade's `livekit` and `libwebrtc` trees,
// so one directive covers each: a target outside both, such as
// "livekit_api::signal_client", is filed as "livekit::livekit_api::signal_client".
std::string facade_target(std::string const& target)
{
    auto const within = [&](std::string_view root) {
        return target.starts_with(root) && (target.size() == root.size() || target.compare(root.size(), 2, "::") == 0);
    };
    // A record with no target goes to the root of the livekit tree.
    if (target.empty())
        return "livekit";
    // within matches the root itself or the root followed by "::". "livekit_api" therefore does
    // not match "livekit" and is prefixed.
    if (within("livekit") || within("libwebrtc"))
        return target;
    return "livekit::" + target;
}

log::Level level_of(proto::LogLevel level)
{
    switch (level) {
    case proto::LOG_ERROR:
        return log::Level::Error;
    case proto::LOG_WARN:
        return log::Level::Warn;
    case proto::LOG_INFO:
        return log::Level::Info;
    case proto::LOG_DEBUG:
        return log::Level::Debug;
    case proto::LOG_TRACE:
        return log::Level::Trace;
    }
    // A level outside the five known ones is logged as Info.
    return log::Level::Info;
}

// Walks only the message fields that are set, and follows repeated fields into each element. An
// FfiOwnedHandle is not searched further. Id 0 is skipped, and an OwnedHandle is built only for an
// id not yet seen, so each id is counted once.
void collect_into(google::protobuf::Message const& message, std::map<std::uint64_t, OwnedHandle>& handles)
{
    auto const* descriptor = message.GetDescriptor();
    auto const* reflection = message.GetReflection();
    if (descriptor == proto::FfiOwnedHandle::descriptor()) {
        auto const& handle = static_cast<proto::FfiOwnedHandle const&>(message);
        if (handle.id() != 0 && !handles.contains(handle.id()))
            handles.emplace(handle.id(), OwnedHandle(handle.id()));
        return;
    }
    std::vector<google::protobuf::FieldDescriptor const*> fields;
    reflection->ListFields(message, &fields);
    for (auto const* field : fields) {
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated()) {
            for (int i = 0; i < reflection->FieldSize(message, field); ++i)
                collect_into(reflection->GetRepeatedMessage(message, field, i), handles);
        } else {
            collect_into(reflection->GetMessage(message, field), handles);
        }
    }
}

// The characters of a bearer credential (RFC 6750's b64token, its padding included).
bool in_bearer_token(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool in_base64url(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Where the credential after "Bearer " (any letter case) at `at` begins and
// ends; nothing when no credential follows.
std::optional<std::pair<std::size_t, std::size_t>> bearer_credential(std::string_view text, std::size_t at)
{
    constexpr std::string_view scheme = "bearer ";
    // Callers pass at < text.size(), so the subtraction cannot wrap.
    if (text.size() - at < scheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != scheme[i])
            return std::nullopt;
    }
    auto start = at + scheme.size();
    // Spaces after the scheme are skipped and kept. In "Bearer   abc", only "abc" is replaced.
    while (start < text.size() && text[start] == ' ')
        ++start;
    auto end = start;
    while (end < text.size() && in_bearer_token(text[end]))
        ++end;
    if (end == start)
        return std::nullopt;
    return std::pair { start, end };
}

// Where the JWT at `at` ends: "eyJ" (the encoded `{"` of its header) begins
// three base64url parts joined by dots. `is_jwt` is false when `at` begins
// none; then no JWT begins before `end` either, as a later start would meet
// the same characters with no more dots.
struct JwtScan {
    bool is_jwt { false };
    std::size_t end { 0 };
};

std::optional<JwtScan> scan_jwt(std::string_view text, std::size_t at)
{
    // Near the end of the text, compare sees fewer than three characters, which counts as a
    // mismatch.
    if (text.compare(at, 3, "eyJ") != 0)
        return std::nullopt;
    int dots = 0;
    auto end = at;
    for (; end < text.size(); ++end) {
        // Only two dots are counted; a third dot ends the scan like any other character that is
        // not base64url. "eyJa.b.c.d" ends at the third dot with is_jwt true, and ".d" is kept.
        if (text[end] == '.' && dots < 2)
            ++dots;
        else if (!in_base64url(text[end]))
            break;
    }
    return JwtScan { dots == 2, end };
}

}

std::string redact_credentials(std::string text)
{
    // out is built only once something is replaced. copied marks how much of text has already been
    // moved into out.
    std::string out;
    std::size_t copied = 0;
    // Rescanning a run of token characters from each of its "eyJ" made a
    // record of them cost its length squared.
    std::size_t no_jwt_before = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        auto const c = text[at];
        // The credential after "Bearer " is replaced, and the scheme and spaces are kept. Setting
        // at to the credential's last character lets the loop's step resume just past it.
        if (c == 'b' || c == 'B') {
            if (auto const credential = bearer_credential(text, at)) {
                out.append(text, copied, credential->first - copied);
                out += redacted_token;
                copied = credential->second;
                at = copied - 1;
            }
        } else if (c == 'e' && at >= no_jwt_before) {
            if (auto const jwt = scan_jwt(text, at)) {
                if (!jwt->is_jwt) {
                    no_jwt_before = jwt->end;
                    continue;
                }
                out.append(text, copied, at - copied);
                out += redacted_token;
                copied = jwt->end;
                at = copied - 1;
            }
        }
    }
    // copied stays 0 only when nothing was replaced, since every replacement ends past position 0;
    // the input is then returned unchanged.
    if (copied == 0)
        return text;
    out.append(text, copied);
    return out;
}

Api real_api()
{
    return Api { livekit_ffi_initialize, livekit_ffi_request, livekit_ffi_drop_handle, livekit_ffi_dispose };
}

void install_api(Api api)
{
    std::lock_guard lock(s_api_lock);
    // Once Engine::shared has installed the real table, later calls have no effect.
    if (!s_installed_api)
        s_installed_api = api;
}

OwnedHandle::OwnedHandle(std::uint64_t id)
    : m_id(id)
{
    // Only nonzero ids are counted; id 0 owns nothing.
    if (m_id != 0)
        ++s_live_handles;
}

void OwnedHandle::reset()
{
    // exchange leaves 0 behind, so a second reset drops nothing and does not count the handle down
    // again.
    if (auto const id = std::exchange(m_id, 0); id != 0) {
        Engine::shared().drop_handle(id);
        --s_live_handles;
    }
}

std::size_t live_handle_count() { return s_live_handles.load(); }

HandleBag HandleBag::collect(google::protobuf::Message const& message)
{
    HandleBag bag;
    collect_into(message, bag.m_handles);
    return bag;
}

OwnedHandle HandleBag::take(std::uint64_t id)
{
    // extract removes the entry, so each id can be taken once. An unknown id, or one already
    // taken, gives an empty handle.
    auto node = m_handles.extract(id);
    return node ? std::move(node.mapped()) : OwnedHandle();
}

std::string arm_name(google::protobuf::Message const& message, char const* oneof)
{
    auto const* descriptor = message.GetDescriptor();
    auto const* oneof_descriptor = descriptor->FindOneofByName(oneof);
    // "none" stands both for a message without that oneof and for a oneof with no field set.
    if (!oneof_descriptor)
        return "none";
    auto const* field = message.GetReflection()->GetOneofFieldDescriptor(message, oneof_descriptor);
    return field ? std::string(field->name()) : std::string("none");
}

Engine& Engine::shared()
{
    // Never destroyed: handles may still be dropped from static destructors.
    static Engine* engine = [] {
        Api api;
        {
            std::lock_guard lock(s_api_lock);
            if (!s_installed_api)
                s_installed_api = real_api();
            api = *s_installed_api;
        }
        // Stored before initialize is called, so callbacks made during initialisation find the
        // engine.
        auto* created = new Engine(api);
        s_engine.store(created);
        // The engine's log records arrive as events and go to the logging facade.
        api.initialize(on_engine_event, true, "cpp", "0.1.0");
        // Registered after initialize, so the exit handler disposes of an engine that has been
        // started.
        std::atexit(dispose_at_exit);
        return created;
    }();
    return *engine;
}

Engine::Engine(Api api)
    : m_api(api)
    , m_strand(runtime::Runtime::shared().make_strand())
{
}

void Engine::dispose()
{
    // Only the first call disposes. After it, drop_handle, posted events and send all see
    // m_disposed and return early.
    if (m_disposed.exchange(true))
        return;
    m_api.dispose();
}

void Engine::remember_token(std::string const& token)
{
    if (token.empty())
        return;
    // A 300-byte token is kept as its first 32 bytes, the length 300 and a hash of all 300 bytes;
    // the token itself is not stored.
    RememberedToken remembered { token.substr(0, remembered_head), token.size(), std::hash<std::string_view> {}(token) };
    std::lock_guard lock(m_tokens_lock);
    // A token equal to one already held is removed first, so it moves to the newest end instead of
    // being kept twice.
    std::erase(m_tokens, remembered);
    m_tokens.push_back(std::move(remembered));
    // The engine may quote a token in records that arrive well after its
    // connect ended, so tokens are kept beyond their room; a process joins few
    // rooms, and only the newest are worth the search.
    if (m_tokens.size() > remembered_tokens)
        m_tokens.pop_front();
}

std::string Engine::redact(std::string text) const
{
    {
        std::lock_guard lock(m_tokens_lock);
        for (auto const& token : m_tokens) {
            for (auto at = text.find(token.head); at != std::string::npos;) {
                // The head finds candidates, and the hash over token.size bytes from there
                // confirms the whole token. After a replacement, the search resumes past the
                // inserted marker.
                if (text.size() - at >= token.size && std::hash<std::string_view> {}(std::string_view(text).substr(at, token.size)) == token.hash) {
                    text.replace(at, token.size, redacted_token);
                    at = text.find(token.head, at + redacted_token.size());
                } else {
                    at = text.find(token.head, at + 1);
                }
            }
        }
    }
    // Then the general Bearer and JWT patterns, which also catch tokens that were never
    // remembered.
    return redact_credentials(std::move(text));
}

void Engine::drop_handle(std::uint64_t id)
{
    if (m_disposed.load())
        return;
    // A false result means the engine had no such handle; it is logged and otherwise ignored.
    if (!m_api.drop_handle(id))
        log::warn(log_target, "engine did not know handle {} when dropping it", id);
}

void Engine::post_event(std::string bytes)
{
    // The strand runs events one at a time, in posting order, off the engine's thread. bytes is
    // the copy made in on_engine_event, moved into the task.
    asio::post(m_strand, [this, bytes = std::move(bytes)] {
        if (m_disposed.load())
            return;
        try {
            dispatch(bytes);
        } catch (std::exception const& e) {
            log::error(log_target, "handling an engine event failed: {}", e.what());
        }
    });
}

Result<Reply> Engine::send(proto::FfiRequest const& request)
{
    if (m_disposed.load())
        return fail("the engine has been shut down");
    std::string bytes;
    // The Partial form encodes even when required fields are unset.
    if (!request.SerializePartialToString(&bytes))
        return fail("cannot encode the {} request", arm_name(request));
    std::uint8_t const* reply_data = nullptr;
    std::size_t reply_size = 0;
    // The returned id names the engine's reply buffer and is held as an OwnedHandle; a zero id is
    // taken as a refusal.
    OwnedHandle reply_buffer(m_api.request(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), &reply_data, &reply_size));
    if (!reply_buffer)
        return fail("the engine refused the {} request", arm_name(request));
    Reply reply;
    if (!reply.message.ParsePartialFromArray(reply_data, static_cast<int>(reply_size)))
        return fail("cannot decode the engine's reply to the {} request", arm_name(request));
    // Handles named in the reply become the caller's, through reply.handles.
    reply.handles = HandleBag::collect(reply.message);
    return reply;
}

Result<Reply> Engine::request(proto::FfiRequest const& request) { return send(request); }

Result<Reply> Engine::request_async(proto::FfiRequest const& request, std::uint64_t async_id, Completion completion)
{
    {
        std::lock_guard lock(m_pending_lock);
        // Registered before sending, so a completion event that the strand handles before send
        // returns still finds it. On failure, it is removed again.
        m_pending.insert_or_assign(async_id, std::move(completion));
    }
    auto reply = send(request);
    if (!reply) {
        std::lock_guard lock(m_pending_lock);
        m_pending.erase(async_id);
    }
    return reply;
}

void Engine::forget(std::uint64_t async_id)
{
    // Declared before the lock, so the completion is destroyed only after m_pending_lock is
    // released.
    Completion forgotten;
    std::lock_guard lock(m_pending_lock);
    if (auto node = m_pending.extract(async_id))
        forgotten = std::move(node.mapped());
}

Result<Reply> Engine::request_and_route(proto::FfiRequest const& request, std::function<void(Reply&)> const& route)
{
    // The lock is held across send and route, so dispatch cannot look up a listener for a handle
    // in this reply until route has registered it.
    std::lock_guard lock(m_routes_lock);
    auto reply = send(request);
    if (reply)
        route(*reply);
    return reply;
}

void Engine::add_room_listener(std::uint64_t room_handle, std::weak_ptr<RoomListener> listener)
{
    std::lock_guard lock(m_routes_lock);
    m_rooms.insert_or_assign(room_handle, std::move(listener));
}

void Engine::remove_room_listener(std::uint64_t room_handle)
{
    std::lock_guard lock(m_routes_lock);
    m_rooms.erase(room_handle);
}

void Engine::add_video_stream_listener(std::uint64_t stream_handle, std::weak_ptr<VideoStreamListener> listener)
{
    std::lock_guard lock(m_routes_lock);
    m_video_streams.insert_or_assign(stream_handle, std::move(listener));
}

void Engine::remove_video_stream_listener(std::uint64_t stream_handle)
{
    std::lock_guard lock(m_routes_lock);
    m_video_streams.erase(stream_handle);
}

void Engine::dispatch(std::string const& bytes)
{
    proto::FfiEvent event;
    // An event that does not decode carries no handles that could be collected, so nothing is
    // owned for it.
    if (!event.ParsePartialFromString(bytes)) {
        log::warn(log_target, "dropping an engine event that does not decode ({} bytes)", bytes.size());
        return;
    }
    // Every handle in the event is owned from here on; what nobody takes is
    // dropped when this function returns.
    auto handles = HandleBag::collect(event);

    // The completion is extracted under the lock and called outside it, so it runs at most once
    // even if the id shows up again.
    auto complete = [&](std::uint64_t async_id) {
        Completion completion;
        {
            std::lock_guard lock(m_pending_lock);
            auto node = m_pending.extract(async_id);
            if (node)
                completion = std::move(node.mapped());
        }
        if (completion)
            completion(event, handles);
    };

    switch (event.message_case()) {
    case proto::FfiEvent::kLogs:
        forward_logs(event.logs());
        break;
    case proto::FfiEvent::kPanic:
        // Panic text is redacted like log records and is filed under the livekit root.
        log::error("livekit", "the engine panicked: {}", redact(event.panic().message()));
        break;
    case proto::FfiEvent::kConnect:
        complete(event.connect().async_id());
        break;
    case proto::FfiEvent::kDisconnect:
        complete(event.disconnect().async_id());
        break;
    case proto::FfiEvent::kRoomEvent: {
        // The weak_ptr is locked under m_routes_lock, and the listener is called after the lock is
        // released. An unknown handle or an expired listener gets nothing.
        std::shared_ptr<RoomListener> listener;
        {
            std::lock_guard lock(m_routes_lock);
            if (auto it = m_rooms.find(event.room_event().room_handle()); it != m_rooms.end())
                listener = it->second.lock();
        }
        if (listener)
            listener->on_room_event(event.room_event(), handles);
        break;
    }
    case proto::FfiEvent::kVideoStreamEvent: {
        std::shared_ptr<VideoStreamListener> listener;
        {
            std::lock_guard lock(m_routes_lock);
            if (auto it = m_video_streams.find(event.video_stream_event().stream_handle()); it != m_video_streams.end())
                listener = it->second.lock();
        }
        if (listener)
            listener->on_video_stream_event(event.video_stream_event(), handles);
        break;
    }
    // Other event kinds are ignored, and their handles go with the bag.
    default:
        break;
    }
}

void Engine::forward_logs(proto::LogBatch const& batch)
{
    for (auto const& record : batch.records()) {
        auto const level = level_of(record.level());
        auto const target = facade_target(record.target());
        // enabled is checked first, so the redaction search runs only on records that will be
        // written.
        if (log::enabled(level, target))
            log::write(level, target, redact(record.message()));
    }
}

}

namespace platform::room {
// Exposes engine::live_handle_count under the diagnostics name that tests use.
std::size_t live_engine_handle_count() { return engine::live_handle_count(); }
}
