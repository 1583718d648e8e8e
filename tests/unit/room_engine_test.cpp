// The room client's bookkeeping against a fake engine: handles dropped once,
// completions registered before their request, replies checked by arm, the
// engine's log records, and the frame queue under pressure.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <malloc.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <platform/log/log.h>
#include <platform/room/async_queue.h>
#include <platform/room/diagnostics.h>
#include <platform/room/engine.h>
#include <platform/room/room.h>
#include <tests/support/eventually.h>
#include <tests/support/log_recorder.h>
#include <tests/support/run_task.h>
#include <tests/support/timing.h>

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::room;
namespace proto = engine::proto;

namespace {

using test_support::eventually;

using test_support::run;

// A stand-in engine. Like the real one it may call back before a request
// returns: connect and disconnect answer from inside the request call.
struct FakeEngine {
    std::mutex lock;
    engine::Api::Callback callback { nullptr };
    std::map<std::uint64_t, std::string> reply_buffers;
    std::uint64_t next_reply_handle { 1'000'000 };
    std::map<std::uint64_t, int> drops; // handle -> how often it was dropped
    std::set<std::uint64_t> refused_drops;
    std::string connect_error; // set: connect fails with this text
    bool answer_connect_with_wrong_arm { false };
    std::uint64_t next_owned_handle { 100 };
    bool left_room { false }; // a disconnect was asked for
    std::set<std::uint64_t> dropped_in_room;

    std::uint64_t owned() { return next_owned_handle++; }

    void emit(proto::FfiEvent const& event)
    {
        auto const bytes = event.SerializePartialAsString();
        callback(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
    }

    std::uint64_t reply(proto::FfiResponse const& response, std::uint8_t const** data, std::size_t* size)
    {
        std::lock_guard guard(lock);
        auto const handle = next_reply_handle++;
        auto& buffer = reply_buffers[handle] = response.SerializePartialAsString();
        *data = reinterpret_cast<std::uint8_t const*>(buffer.data());
        *size = buffer.size();
        return handle;
    }

    proto::FfiEvent connect_callback(std::uint64_t async_id)
    {
        proto::FfiEvent event;
        auto* callback = event.mutable_connect();
        callback->set_async_id(async_id);
        if (!connect_error.empty()) {
            callback->set_error(connect_error);
            return event;
        }
        auto* result = callback->mutable_result();
        result->mutable_room()->mutable_handle()->set_id(owned());
        result->mutable_room()->mutable_info()->set_name("fake-room");
        result->mutable_local_participant()->mutable_handle()->set_id(owned());
        for (auto const* identity : { "persona", "viewer" }) {
            auto* remote = result->add_participants();
            remote->mutable_participant()->mutable_handle()->set_id(owned());
            remote->mutable_participant()->mutable_info()->set_identity(identity);
            remote->mutable_participant()->mutable_info()->set_metadata(std::string(R"({"role":")") + identity + "\"}");
            remote->add_publications()->mutable_handle()->set_id(owned());
        }
        return event;
    }

    std::uint64_t request(std::uint8_t const* data, std::size_t size, std::uint8_t const** reply_data, std::size_t* reply_size)
    {
        proto::FfiRequest request;
        request.ParseFromArray(data, static_cast<int>(size));
        proto::FfiResponse response;
        switch (request.message_case()) {
        case proto::FfiRequest::kConnect: {
            auto const async_id = request.connect().request_async_id();
            if (answer_connect_with_wrong_arm) {
                response.mutable_disconnect()->set_async_id(async_id);
                break;
            }
            emit(connect_callback(async_id)); // before the reply: the race register-first exists for
            response.mutable_connect()->set_async_id(async_id);
            break;
        }
        case proto::FfiRequest::kDisconnect: {
            {
                std::lock_guard guard(lock);
                left_room = true;
            }
            auto const async_id = request.disconnect().request_async_id();
            proto::FfiEvent event;
            event.mutable_disconnect()->set_async_id(async_id);
            emit(event);
            response.mutable_disconnect()->set_async_id(async_id);
            break;
        }
        case proto::FfiRequest::kReadyForRoomEvent:
            response.mutable_ready_for_room_event();
            break;
        case proto::FfiRequest::kNewVideoStream: {
            std::lock_guard guard(lock);
            response.mutable_new_video_stream()->mutable_stream()->mutable_handle()->set_id(owned());
            break;
        }
        default:
            break;
        }
        return reply(response, reply_data, reply_size);
    }

    bool drop(std::uint64_t handle)
    {
        std::lock_guard guard(lock);
        ++drops[handle];
        if (!left_room)
            dropped_in_room.insert(handle);
        reply_buffers.erase(handle);
        return true;
    }

    // Handles dropped other than exactly once, among those given.
    std::vector<std::uint64_t> not_dropped_once(std::vector<std::uint64_t> const& handles)
    {
        std::lock_guard guard(lock);
        std::vector<std::uint64_t> wrong;
        for (auto handle : handles) {
            if (drops[handle] != 1)
                wrong.push_back(handle);
        }
        return wrong;
    }
    int drop_count(std::uint64_t handle)
    {
        std::lock_guard guard(lock);
        return drops[handle];
    }
};

FakeEngine s_fake;

engine::Api const fake_api {
    [](engine::Api::Callback callback, bool, char const*, char const*) { s_fake.callback = callback; },
    [](std::uint8_t const* data, std::size_t size, std::uint8_t const** reply, std::size_t* reply_size) {
        return s_fake.request(data, size, reply, reply_size);
    },
    [](std::uint64_t handle) { return s_fake.drop(handle); },
    [] {},
};

class RoomEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { engine::install_api(fake_api); }
    void SetUp() override
    {
        s_fake.connect_error.clear();
        s_fake.answer_connect_with_wrong_arm = false;
        std::lock_guard guard(s_fake.lock);
        s_fake.left_room = false;
        s_fake.dropped_in_room.clear();
        m_first_handle = s_fake.next_owned_handle;
    }

    std::vector<std::uint64_t> handles_given_out() const
    {
        std::vector<std::uint64_t> handles;
        for (auto id = m_first_handle; id < s_fake.next_owned_handle; ++id)
            handles.push_back(id);
        return handles;
    }

    std::optional<Connection> join()
    {
        auto result = run(connect("ws://fake", "token", RoomOptions {}));
        if (!result || !*result) {
            ADD_FAILURE() << (result ? result->error().message() : "connect hangs");
            return std::nullopt;
        }
        return std::move(**result);
    }

    std::uint64_t m_first_handle { 0 };
};

proto::FfiEvent room_event(std::uint64_t room_handle)
{
    proto::FfiEvent event;
    event.mutable_room_event()->set_room_handle(room_handle);
    return event;
}

// The persona's track, subscribed in the room, carrying an owned handle.
proto::FfiEvent track_subscribed(std::uint64_t room_handle, std::uint64_t track_handle, std::string const& sid, proto::TrackKind kind)
{
    auto event = room_event(room_handle);
    auto* track = event.mutable_room_event()->mutable_track_subscribed();
    track->set_participant_identity("persona");
    track->mutable_track()->mutable_handle()->set_id(track_handle);
    track->mutable_track()->mutable_info()->set_sid(sid);
    track->mutable_track()->mutable_info()->set_kind(kind);
    return event;
}

}

TEST(OwnedHandle, is_dropped_exactly_once_however_it_moves)
{
    engine::install_api(fake_api);
    auto const first = s_fake.owned();
    auto const second = s_fake.owned();
    {
        engine::OwnedHandle a(first);
        engine::OwnedHandle b(std::move(a));
        engine::OwnedHandle c(second);
        c = std::move(b); // drops `second`, takes `first`
        EXPECT_EQ(s_fake.drop_count(second), 1);
        EXPECT_EQ(s_fake.drop_count(first), 0);
        c.reset();
        c.reset();
        engine::OwnedHandle d(std::move(c));
    }
    EXPECT_EQ(s_fake.drop_count(first), 1);
    EXPECT_EQ(s_fake.drop_count(second), 1);
}

TEST_F(RoomEngine, connect_completes_when_the_engine_answers_before_the_request_returns)
{
    auto const live_before = live_engine_handle_count();
    {
        auto connection = join();
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->room->name(), "fake-room");
        auto closed = run(connection->room->close());
        ASSERT_TRUE(closed) << "close hangs";
        EXPECT_TRUE(*closed);
    }
    // Room, local participant, both remote participants and their publications.
    auto const given = handles_given_out();
    EXPECT_EQ(given.size(), 6u);
    EXPECT_TRUE(eventually([&] { return s_fake.not_dropped_once(given).empty(); })) << "some engine handle was not dropped exactly once";
    EXPECT_TRUE(eventually([&] { return live_engine_handle_count() == live_before; }));
}

TEST_F(RoomEngine, a_room_released_without_close_still_leaves_and_drops_its_handle)
{
    {
        auto connection = join();
        ASSERT_TRUE(connection);
    }
    auto const given = handles_given_out();
    EXPECT_TRUE(eventually([&] { return s_fake.not_dropped_once(given).empty(); }));
}

TEST_F(RoomEngine, connect_errors_carry_the_engines_text_or_name_the_unexpected_arm)
{
    s_fake.connect_error = "engine: signal failure: no such room";
    auto result = run(connect("ws://fake", "token", RoomOptions {}));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "engine: signal failure: no such room");

    s_fake.connect_error.clear();
    s_fake.answer_connect_with_wrong_arm = true;
    result = run(connect("ws://fake", "token", RoomOptions {}));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "the engine answered connect with disconnect");
}

TEST_F(RoomEngine, events_carry_the_participant_as_known_at_that_moment)
{
    auto connection = join();
    ASSERT_TRUE(connection);
    auto const room_handle = m_first_handle; // the first handle given out

    s_fake.emit(track_subscribed(room_handle, s_fake.owned(), "TR_1", proto::KIND_VIDEO));

    auto changed = room_event(room_handle);
    changed.mutable_room_event()->mutable_participant_metadata_changed()->set_participant_identity("persona");
    changed.mutable_room_event()->mutable_participant_metadata_changed()->set_metadata("{}");
    s_fake.emit(changed);

    auto unsubscribed = room_event(room_handle);
    unsubscribed.mutable_room_event()->mutable_track_unsubscribed()->set_participant_identity("persona");
    unsubscribed.mutable_room_event()->mutable_track_unsubscribed()->set_track_sid("TR_1");
    s_fake.emit(unsubscribed);

    auto gone = room_event(room_handle);
    gone.mutable_room_event()->mutable_disconnected()->set_reason(proto::SERVER_SHUTDOWN);
    s_fake.emit(gone);

    auto first = run(connection->events->next());
    ASSERT_TRUE(first && *first);
    auto* as_subscribed = std::get_if<TrackSubscribed>(&**first);
    ASSERT_TRUE(as_subscribed);
    EXPECT_EQ(as_subscribed->participant.metadata, R"({"role":"persona"})");
    EXPECT_EQ(as_subscribed->publication.sid, "TR_1");
    EXPECT_TRUE(as_subscribed->track.video);

    auto second = run(connection->events->next());
    ASSERT_TRUE(second && *second);
    auto* as_unsubscribed = std::get_if<TrackUnsubscribed>(&**second);
    ASSERT_TRUE(as_unsubscribed);
    EXPECT_EQ(as_unsubscribed->participant.metadata, "{}");
    EXPECT_EQ(as_unsubscribed->track.kind, TrackKind::Video);

    auto third = run(connection->events->next());
    ASSERT_TRUE(third && *third);
    ASSERT_TRUE(std::holds_alternative<Disconnected>(**third));
    EXPECT_EQ(std::get<Disconnected>(**third).reason, "ServerShutdown");

    auto end = run(connection->events->next());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << "the stream goes on after the disconnection";
}

// The real engine revisits every track handle of a room as it leaves it and
// warns about each one it no longer finds.
TEST_F(RoomEngine, subscribed_track_handles_live_until_the_room_has_left_whatever_became_of_the_track)
{
    auto connection = join();
    ASSERT_TRUE(connection);
    auto const room_handle = m_first_handle;

    std::vector<std::uint64_t> track_handles;
    for (auto [sid, kind] : { std::pair { "TR_video", proto::KIND_VIDEO }, std::pair { "TR_audio", proto::KIND_AUDIO } }) {
        track_handles.push_back(s_fake.owned());
        s_fake.emit(track_subscribed(room_handle, track_handles.back(), sid, kind));
    }
    auto unsubscribed = room_event(room_handle);
    unsubscribed.mutable_room_event()->mutable_track_unsubscribed()->set_participant_identity("persona");
    unsubscribed.mutable_room_event()->mutable_track_unsubscribed()->set_track_sid("TR_video");
    s_fake.emit(unsubscribed);

    std::unique_ptr<VideoFrameStream> stream;
    for (int i = 0; i < 3; ++i) {
        auto event = run(connection->events->next());
        ASSERT_TRUE(event && *event);
        if (auto* subscribed = std::get_if<TrackSubscribed>(&**event); subscribed && subscribed->track.video) {
            auto opened = subscribed->track.video->open_frame_stream();
            ASSERT_TRUE(opened);
            stream = std::move(*opened);
        }
    }
    ASSERT_TRUE(stream);
    stream.reset(); // with the track object, gone with its event

    auto closed = run(connection->room->close());
    ASSERT_TRUE(closed && *closed);
    EXPECT_TRUE(eventually([&] { return s_fake.not_dropped_once(track_handles).empty(); }));
    std::lock_guard guard(s_fake.lock);
    for (auto handle : track_handles)
        EXPECT_FALSE(s_fake.dropped_in_room.contains(handle)) << "track handle " << handle << " dropped before the room left";
}

TEST_F(RoomEngine, frames_read_slower_than_they_arrive_keep_the_newest_and_drop_each_buffer_once)
{
    auto connection = join();
    ASSERT_TRUE(connection);
    auto const room_handle = m_first_handle;
    s_fake.emit(track_subscribed(room_handle, s_fake.owned(), "TR_1", proto::KIND_VIDEO));
    auto event = run(connection->events->next());
    ASSERT_TRUE(event && *event);
    auto video = std::move(std::get<TrackSubscribed>(**event).track.video);
    ASSERT_TRUE(video);
    auto stream = video->open_frame_stream();
    ASSERT_TRUE(stream) << stream.error().message();
    auto const stream_handle = s_fake.next_owned_handle - 1;

    // Twenty 2 x 2 frames whose luma is their number.
    static std::uint8_t planes[20][6];
    std::vector<std::uint64_t> buffers;
    for (int n = 0; n < 20; ++n) {
        std::fill(std::begin(planes[n]), std::end(planes[n]), static_cast<std::uint8_t>(n));
        proto::FfiEvent frame;
        frame.mutable_video_stream_event()->set_stream_handle(stream_handle);
        auto* buffer = frame.mutable_video_stream_event()->mutable_frame_received()->mutable_buffer();
        buffers.push_back(s_fake.owned());
        buffer->mutable_handle()->set_id(buffers.back());
        auto* info = buffer->mutable_info();
        info->set_type(proto::I420);
        info->set_width(2);
        info->set_height(2);
        for (int plane = 0; plane < 3; ++plane) {
            auto* component = info->add_components();
            component->set_data_ptr(reinterpret_cast<std::uintptr_t>(&planes[n][plane == 0 ? 0 : 3 + plane]));
            component->set_stride(plane == 0 ? 2 : 1);
        }
        s_fake.emit(frame);
    }
    // Every frame but the newest few went as it was pushed out.
    EXPECT_TRUE(eventually([&] {
        return s_fake.not_dropped_once(std::vector(buffers.begin(), buffers.end() - 4)).empty();
    })) << "dropped frames did not give their buffers back";
    for (int n = 16; n < 20; ++n) {
        auto frame = run(stream.value()->next());
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ((*frame)->y().data[0], n) << "the oldest frames go first";
    }
    EXPECT_TRUE(eventually([&] { return s_fake.not_dropped_once(buffers).empty(); }));

    auto closed = run(connection->room->close());
    ASSERT_TRUE(closed && *closed);
    auto end = run(stream.value()->next());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << "a frame stream goes on after close";
}

TEST_F(RoomEngine, engine_log_records_reach_the_facade_under_the_engines_targets)
{
    test_support::LogRecorder recorder;
    auto const engine_lines = [&] {
        std::vector<std::pair<log::Level, std::string>> seen;
        for (auto const& line : recorder.entries())
            if (line.target.starts_with("livekit") || line.target.starts_with("libwebrtc"))
                seen.emplace_back(line.level, line.target);
        return seen;
    };
    proto::FfiEvent event;
    auto add = [&](proto::LogLevel level, char const* target) {
        auto* record = event.mutable_logs()->add_records();
        record->set_level(level);
        record->set_target(target);
        record->set_message("m");
    };
    add(proto::LOG_INFO, "livekit::room"); // below the default level of the engine's targets
    add(proto::LOG_WARN, "livekit::room");
    add(proto::LOG_WARN, "libwebrtc");
    add(proto::LOG_ERROR, "livekit_api::signal_client");
    add(proto::LOG_INFO, "livekit_api::signal_client");
    engine::Engine::shared();
    s_fake.emit(event);
    std::vector<std::pair<log::Level, std::string>> const expected {
        { log::Level::Warn, "livekit::room" },
        { log::Level::Warn, "libwebrtc" },
        { log::Level::Error, "livekit::livekit_api::signal_client" },
    };
    EXPECT_TRUE(eventually([&] { return engine_lines().size() >= expected.size(); }));
    EXPECT_EQ(engine_lines(), expected);
}

TEST(RedactCredentials, replaces_bearer_credentials_and_jwts_and_nothing_else)
{
    struct Case {
        char const* text;
        char const* expected;
        char const* why;
    };
    Case const cases[] = {
        { "authorization: Bearer opaque.Value-1~+/==", "authorization: Bearer [room token]", "an opaque bearer credential" },
        { R"({"authorization": "bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ2In0.c2ln_-"})", R"({"authorization": "bearer [room token]"})",
            "quoted, in lower case" },
        { "invalid token: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ2In0.c2ln, error: bad", "invalid token: [room token], error: bad", "a JWT alone" },
        { "/rtc?access_token=eyJh.eyJz.sig&sdk=cpp", "/rtc?access_token=[room token]&sdk=cpp", "a JWT in a query" },
        { "eyJh.eyJz.a and eyJh.eyJz.b", "[room token] and [room token]", "each of several" },
        { "eyJh.eyJz.", "[room token]", "an unsigned JWT" },
        { "eyJh.eyJz", "eyJh.eyJz", "two parts are no JWT" },
        { "eyJhbGciOiJIUzI1NiJ9", "eyJhbGciOiJIUzI1NiJ9", "nor is one" },
        { "Bearer", "Bearer", "a scheme at the end" },
        { "Bearer \"\"", "Bearer \"\"", "a scheme without a credential" },
        { "bearer:x", "bearer:x", "no scheme without its blank" },
        { "", "", "empty" },
        { "eyJh.eyJz eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ2In0.c2ln", "eyJh.eyJz [room token]", "a JWT after a run that is none" },
        { "eyJeyJh.eyJz.s", "[room token]", "a JWT whose header holds another start" },
        { "eyJxeyJh.eyJz", "eyJxeyJh.eyJz", "nor does a start inside a run that is none" },
        { "eyJxBearer tok", "eyJxBearer [room token]", "a bearer credential ending a run that is no JWT" },
        { "eyJh.eyJz.sig.eyJh.eyJz.sig", "[room token].[room token]", "a third dot ends a JWT" },
        { "x.eyJh.eyJz.c2ln_-~", "x.[room token]~", "one ending before a character no base64url has" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(engine::redact_credentials(c.text), c.expected);
    }
}

// Every record and error of the engine passes here, with the room URL the page
// chose quoted in it.
TEST(RedactCredentials, takes_time_in_proportion_to_the_text)
{
    std::string text;
    while (text.size() < (10u << 20))
        text += "eyJ";
    auto const started = std::chrono::steady_clock::now();
    auto const redacted = engine::redact_credentials(text);
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(redacted, text);
    if (test_support::checks_timing("redacting 10 MiB of JWT starts")) {
        EXPECT_LT(took, 1s);
    }
}

// The server issues tokens of its own (for resuming); the engine quotes them
// like the page's.
TEST_F(RoomEngine, tokens_nobody_handed_us_are_redacted_in_records_errors_and_panics)
{
    std::string const issued = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ2aWV3ZXIiLCJ2aWRlbyI6eyJyb29tIjoiciJ9fQ.K3p-Qb_x9sZ0aW5nb3RoZXJzaWduYXR1cmU";
    test_support::LogRecorder recorder;
    proto::FfiEvent logs;
    auto* record = logs.mutable_logs()->add_records();
    record->set_level(proto::LOG_WARN);
    record->set_target("livekit::rtc_engine");
    record->set_message("reconnecting: authorization: Bearer " + issued);
    proto::FfiEvent panic;
    panic.mutable_panic()->set_message("refused " + issued);
    engine::Engine::shared();
    s_fake.emit(logs);
    s_fake.emit(panic);
    EXPECT_TRUE(eventually([&] { return recorder.messages().size() >= 2; }));

    // (Other tests here join with the token "token", which is then replaced wherever it stands.)
    s_fake.connect_error = "401 Unauthorized - " + issued + " has expired";
    auto result = run(connect("ws://fake", "token", RoomOptions {}));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message(), "401 Unauthorized - [room token] has expired");
    EXPECT_THAT(recorder.messages(), ::testing::IsSupersetOf({ "reconnecting: authorization: Bearer [room token]", "the engine panicked: refused [room token]" }));
}

// Tokens are remembered beyond their room, so a token of megabytes must not be
// kept whole; it is still found and replaced.
TEST_F(RoomEngine, a_token_of_megabytes_is_replaced_without_being_kept)
{
    auto const in_use = [] {
        auto const info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    auto refuse = [&](char fill) {
        std::string const token = "opaque-" + std::string(10 << 20, fill);
        s_fake.connect_error = "401 Unauthorized - invalid credential: " + token + ", error: unknown";
        auto result = run(connect("ws://fake", token, RoomOptions {}));
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error().message(), "401 Unauthorized - invalid credential: [room token], error: unknown");
    };
    // The first refusal leaves buffers that the next ones reuse.
    refuse('a');
    [[maybe_unused]] auto const before = in_use();
    for (char fill : { 'b', 'c', 'd', 'e', 'f' })
        refuse(fill);
    std::string().swap(s_fake.connect_error);
#ifndef QUILLANE_SANITIZED_BUILD // the sanitizers' allocator does not count here
    EXPECT_LT(in_use(), before + (10 << 20)) << "bytes still allocated after five more refused 10 MiB tokens";
#endif
}

TEST(AsyncQueue, a_full_queue_drops_its_oldest_item)
{
    AsyncQueue<int> queue(2);
    for (int i = 1; i <= 5; ++i)
        queue.push(i);
    EXPECT_EQ(queue.dropped_count(), 3u);
    EXPECT_EQ(run(queue.next()), std::optional<std::optional<int>>(4));
    EXPECT_EQ(run(queue.next()), std::optional<std::optional<int>>(5));
}

TEST(AsyncQueue, close_hands_out_what_is_queued_then_the_end_unless_told_to_discard)
{
    AsyncQueue<int> keeping;
    keeping.push(1);
    keeping.close();
    EXPECT_FALSE(keeping.push(2)) << "a closed queue takes nothing";
    EXPECT_EQ(run(keeping.next()), std::optional<std::optional<int>>(1));
    EXPECT_EQ(run(keeping.next()), std::optional<std::optional<int>>(std::in_place));

    AsyncQueue<int> discarding;
    discarding.push(1);
    discarding.close(AsyncQueue<int>::Discard::Queued);
    EXPECT_EQ(run(discarding.next()), std::optional<std::optional<int>>(std::in_place));
}

TEST(AsyncQueue, an_aborted_reader_leaves_at_once_and_runs_nothing_after_its_wait)
{
    auto queue = std::make_shared<AsyncQueue<int>>();
    std::atomic<bool> ran_on { false };
    auto reader = runtime::spawn([](std::shared_ptr<AsyncQueue<int>> queue, std::atomic<bool>& ran_on) -> runtime::Task<void> {
        co_await queue->next();
        ran_on = true;
    }(queue, ran_on));
    ASSERT_TRUE(eventually([&] { return queue->readers_waiting() == 1; }));
    reader.abort();
    EXPECT_TRUE(eventually([&] { return reader.is_finished(); })) << "the aborted reader is still waiting";
    EXPECT_EQ(queue->readers_waiting(), 0u);
    queue->push(7);
    EXPECT_FALSE(ran_on);
    EXPECT_EQ(run(queue->next()), std::optional<std::optional<int>>(7)) << "the item waits for the next reader";
}
