// The room client through LiveKit's real engine against the fake server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <engine_log.h>
#include <fake_livekit.h>
#include <platform/log/log.h>
#include <platform/room/diagnostics.h>
#include <platform/room/room.h>
#include <tests/support/eventually.h>
#include <tests/support/log_recorder.h>
#include <tests/support/run_task.h>

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::room;

namespace {

using test_support::run;

// The room and its event stream taken from a connection. Both are empty when join fails, which
// tests detect with ASSERT_TRUE(joined.room).
struct Joined {
    std::shared_ptr<Room> room;
    std::unique_ptr<RoomEvents> events;
};

// Fixture driving the room client against the scriptable fake server. Its helpers bound every wait
// and record problems with ADD_FAILURE, then return empty, so a test can stop on an ASSERT of the
// result.
class RoomTest : public ::testing::Test {
protected:
    fake_livekit::Server server = fake_livekit::Server::from_environment();

    // A 60 s timeout becomes a failed Result. Otherwise connect's own Result, error text included,
    // is returned so tests can inspect it.
    Result<Connection> try_connect(std::string url, std::string token)
    {
        auto result = run(connect(std::move(url), std::move(token), RoomOptions {}), 60s);
        if (!result)
            return fail("connect did not finish in time");
        return std::move(*result);
    }

    // Connects with the server's own URL and token. On error it records the failure and returns an
    // empty Joined instead of aborting, because it returns a value.
    Joined join()
    {
        auto connection = try_connect(server.url(), server.token());
        if (!connection) {
            ADD_FAILURE() << "connect: " << connection.error().message();
            return {};
        }
        return Joined { std::move(connection->room), std::move(connection->events) };
    }

    // The next event, skipping none; nothing at the end of the stream or on timeout.
    std::optional<RoomEvent> next_event(RoomEvents& events, std::chrono::seconds limit = 30s)
    {
        // Only a timeout counts as a failure here. The end of the stream comes back as an empty
        // optional without a failure, so callers can test for the end.
        auto event = run(events.next(), limit);
        if (!event) {
            ADD_FAILURE() << "no room event within " << limit.count() << " s";
            return std::nullopt;
        }
        return std::move(*event);
    }

    // The next event of kind E, dropping events of other kinds on the way.
    template<typename E>
    std::optional<E> next_of(RoomEvents& events, std::chrono::seconds limit = 30s)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each wait is given the full limit, and the deadline is checked only between events.
            // A timeout or the end of the stream returns nullopt at once.
            auto event = next_event(events, limit);
            if (!event)
                return std::nullopt;
            if (auto* wanted = std::get_if<E>(&*event))
                return std::move(*wanted);
        }
        return std::nullopt;
    }

    // Unlike next_event, an ended stream counts as a failure here, because callers use this helper
    // only when they expect a frame.
    std::optional<I420Frame> next_frame(VideoFrameStream& stream, std::chrono::seconds limit = 30s)
    {
        auto frame = run(stream.next(), limit);
        if (!frame || !*frame) {
            ADD_FAILURE() << (frame ? "the frame stream ended" : "no frame in time");
            return std::nullopt;
        }
        return std::move(**frame);
    }

    // An ASSERT inside a void helper returns from the helper only. The calling test goes on after
    // a timed-out close.
    void close(Room& room)
    {
        auto result = run(room.close(), 30s);
        ASSERT_TRUE(result) << "close did not finish in time";
        EXPECT_TRUE(*result) << result->error().message();
    }
};

}

TEST_F(RoomTest, connects_and_reports_the_room_name)
{
    server.set_room_name("studio-seven");
    auto joined = join();
    ASSERT_TRUE(joined.room);
    EXPECT_EQ(joined.room->name(), "studio-seven");
    close(*joined.room);
}

TEST_F(RoomTest, decoded_frames_show_what_the_server_sent)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    // add_video_track returns the track's sid, which is later compared with the subscription's
    // publication sid.
    auto const sid = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::green });
    auto joined = join();
    ASSERT_TRUE(joined.room);

    auto subscribed = next_of<TrackSubscribed>(*joined.events);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->track.kind, TrackKind::Video);
    EXPECT_EQ(subscribed->publication.sid, sid);
    EXPECT_EQ(subscribed->participant.metadata, fake_livekit::persona_metadata);
    ASSERT_TRUE(subscribed->track.video);
    auto stream = subscribed->track.video->open_frame_stream();
    ASSERT_TRUE(stream) << stream.error().message();
    // The track is released before any frame is read, so the loop shows the stream works without
    // it.
    subscribed->track.video.reset(); // the stream does not depend on the track object

    std::optional<std::uint32_t> first_counter;
    std::uint32_t last_counter = 0;
    for (int i = 0; i < 20; ++i) {
        auto frame = next_frame(**stream);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width(), 320u);
        EXPECT_EQ(frame->height(), 240u);
        auto counter = fake_livekit::read_frame_counter(*frame);
        ASSERT_TRUE(counter) << "frame " << i << ": the counter band does not read";
        // Counters must rise strictly. The first frame only sets the start; for example 7, 8, 10
        // passes and 7, 7 fails.
        if (first_counter)
            EXPECT_GT(*counter, last_counter) << "frames arrive in order";
        else
            first_counter = counter;
        last_counter = *counter;
        auto const colour = fake_livekit::solid_colour(*frame);
        EXPECT_TRUE(fake_livekit::near(colour, fake_livekit::green, 12)) << "y " << colour.y << " u " << colour.u << " v " << colour.v;
    }
    close(*joined.room);
}

TEST_F(RoomTest, track_subscribed_carries_the_participants_metadata_as_is)
{
    struct Participant {
        char const* identity;
        std::string metadata;
    };
    // Five participants, each with one video track, and metadata that includes an empty string and
    // text that is not JSON.
    Participant const participants[] = {
        { "persona", fake_livekit::persona_metadata },
        { "viewer", fake_livekit::viewer_metadata },
        { "silent", "" },
        { "scribble", fake_livekit::not_json_metadata },
        { "capital", fake_livekit::capitalised_persona_metadata },
    };
    // Maps each track sid to its owner's metadata. Subscriptions may come in any order, so each
    // one is matched by sid and then erased. An unknown or repeated sid fails, and an empty map at
    // the end means every track arrived exactly once.
    std::map<std::string, std::string> sid_to_metadata;
    for (auto const& participant : participants) {
        server.add_participant(participant.identity, participant.metadata);
        sid_to_metadata[server.add_video_track(participant.identity)] = participant.metadata;
    }
    auto joined = join();
    ASSERT_TRUE(joined.room);
    for (std::size_t i = 0; i < std::size(participants); ++i) {
        auto subscribed = next_of<TrackSubscribed>(*joined.events);
        ASSERT_TRUE(subscribed);
        SCOPED_TRACE(subscribed->participant.identity);
        EXPECT_EQ(subscribed->track.kind, TrackKind::Video);
        // The track and its publication must carry the same sid.
        EXPECT_EQ(subscribed->track.sid, subscribed->publication.sid);
        ASSERT_TRUE(sid_to_metadata.contains(subscribed->publication.sid));
        EXPECT_EQ(subscribed->participant.metadata, sid_to_metadata[subscribed->publication.sid]);
        sid_to_metadata.erase(subscribed->publication.sid);
    }
    EXPECT_TRUE(sid_to_metadata.empty());
    close(*joined.room);
}

TEST_F(RoomTest, an_audio_track_is_reported_as_audio_without_a_video_track)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const sid = server.add_audio_track("persona");
    auto joined = join();
    ASSERT_TRUE(joined.room);
    auto subscribed = next_of<TrackSubscribed>(*joined.events);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->track.kind, TrackKind::Audio);
    EXPECT_EQ(subscribed->publication.sid, sid);
    // An audio subscription must come without a video track object.
    EXPECT_FALSE(subscribed->track.video);
    close(*joined.room);
}

TEST_F(RoomTest, a_participant_joining_late_is_subscribed_with_its_metadata)
{
    // The client joins into an empty room, so the subscription below has to come from a later
    // server update.
    auto joined = join();
    ASSERT_TRUE(joined.room);
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const sid = server.add_video_track("persona", { .colour = fake_livekit::blue });
    auto subscribed = next_of<TrackSubscribed>(*joined.events);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->publication.sid, sid);
    EXPECT_EQ(subscribed->participant.identity, "persona");
    EXPECT_EQ(subscribed->participant.metadata, fake_livekit::persona_metadata);
    ASSERT_TRUE(subscribed->track.video);
    auto stream = subscribed->track.video->open_frame_stream();
    ASSERT_TRUE(stream);
    auto frame = next_frame(**stream);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(fake_livekit::near(fake_livekit::solid_colour(*frame), fake_livekit::blue, 12));
    close(*joined.room);
}

TEST_F(RoomTest, unpublishing_reports_unsubscribed_then_unpublished_and_ends_the_frame_stream)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const sid = server.add_video_track("persona");
    auto joined = join();
    ASSERT_TRUE(joined.room);
    auto subscribed = next_of<TrackSubscribed>(*joined.events);
    ASSERT_TRUE(subscribed && subscribed->track.video);
    auto stream = subscribed->track.video->open_frame_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(next_frame(**stream));

    server.unpublish(sid);
    // next_of drops other kinds of events, so the unsubscribe must arrive before the unpublish. If
    // the unpublish came first, it would be dropped and the second search would time out.
    auto unsubscribed = next_of<TrackUnsubscribed>(*joined.events);
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(unsubscribed->track.kind, TrackKind::Video);
    EXPECT_EQ(unsubscribed->publication.sid, sid);
    EXPECT_EQ(unsubscribed->participant.identity, "persona");
    EXPECT_EQ(unsubscribed->participant.metadata, fake_livekit::persona_metadata);
    auto unpublished = next_of<TrackUnpublished>(*joined.events);
    ASSERT_TRUE(unpublished);
    EXPECT_EQ(unpublished->publication.sid, sid);
    EXPECT_EQ(unpublished->participant.metadata, fake_livekit::persona_metadata);

    // Whatever was still queued, then the end.
    for (int i = 0; i < 10; ++i) {
        // stream is a Result, so value() reaches the stream it holds.
        auto frame = run(stream.value()->next(), 30s);
        ASSERT_TRUE(frame) << "the frame stream of an unpublished track did not end";
        if (!*frame)
            break;
        ASSERT_LT(i, 9) << "the frame stream of an unpublished track goes on";
    }
    close(*joined.room);
}

TEST_F(RoomTest, a_second_video_track_arrives_with_its_own_picture)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const first = server.add_video_track("persona", { .colour = fake_livekit::red });
    auto joined = join();
    ASSERT_TRUE(joined.room);
    auto first_subscribed = next_of<TrackSubscribed>(*joined.events);
    ASSERT_TRUE(first_subscribed && first_subscribed->track.video);
    EXPECT_EQ(first_subscribed->publication.sid, first);

    // Published after the join with a different size and colour, so a mix-up between the two
    // streams shows in both colour and width.
    auto const second = server.add_video_track("persona", { .width = 640, .height = 360, .colour = fake_livekit::green });
    auto second_subscribed = next_of<TrackSubscribed>(*joined.events);
    ASSERT_TRUE(second_subscribed && second_subscribed->track.video);
    EXPECT_EQ(second_subscribed->publication.sid, second);

    auto first_stream = first_subscribed->track.video->open_frame_stream();
    auto second_stream = second_subscribed->track.video->open_frame_stream();
    ASSERT_TRUE(first_stream && second_stream);
    auto first_frame = next_frame(**first_stream);
    auto second_frame = next_frame(**second_stream);
    ASSERT_TRUE(first_frame && second_frame);
    EXPECT_TRUE(fake_livekit::near(fake_livekit::solid_colour(*first_frame), fake_livekit::red, 12));
    EXPECT_TRUE(fake_livekit::near(fake_livekit::solid_colour(*second_frame), fake_livekit::green, 12));
    EXPECT_EQ(second_frame->width(), 640u);
    close(*joined.room);
}

TEST_F(RoomTest, a_size_change_mid_stream_reaches_the_frames)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const sid = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::blue });
    auto joined = join();
    ASSERT_TRUE(joined.room);
    auto subscribed = next_of<TrackSubscribed>(*joined.events);
    ASSERT_TRUE(subscribed && subscribed->track.video);
    auto stream = subscribed->track.video->open_frame_stream();
    ASSERT_TRUE(stream);
    auto frame = next_frame(**stream);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 320u);

    // Frames at the old size may still be on their way, so up to 200 frames are read looking for
    // 640 by 480.
    server.resize(sid, 640, 480);
    bool resized = false;
    for (int i = 0; i < 200 && !resized; ++i) {
        frame = next_frame(**stream);
        ASSERT_TRUE(frame);
        resized = frame->width() == 640 && frame->height() == 480;
    }
    ASSERT_TRUE(resized) << "no 640 x 480 frame after the size change";
    // The counter band must still read at the new size.
    EXPECT_TRUE(fake_livekit::read_frame_counter(*frame));
    EXPECT_TRUE(fake_livekit::near(fake_livekit::solid_colour(*frame), fake_livekit::blue, 12));
    close(*joined.room);
}

TEST_F(RoomTest, close_ends_every_frame_stream_and_the_event_stream)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    server.add_video_track("persona");
    server.add_video_track("persona", { .colour = fake_livekit::green });
    auto joined = join();
    ASSERT_TRUE(joined.room);
    std::vector<std::unique_ptr<VideoFrameStream>> streams;
    for (int i = 0; i < 2; ++i) {
        auto subscribed = next_of<TrackSubscribed>(*joined.events);
        ASSERT_TRUE(subscribed && subscribed->track.video);
        auto stream = subscribed->track.video->open_frame_stream();
        ASSERT_TRUE(stream);
        ASSERT_TRUE(next_frame(**stream));
        // The streams are moved into the vector so they outlive each loop pass's subscription
        // event.
        streams.push_back(std::move(*stream));
    }
    // A reader already waiting when the room closes is ended too. Frames that
    // were on their way may still reach it first; what matters is that it ends.
    auto pending = std::async(std::launch::async, [&] {
        for (int frames = 0; frames < 300; ++frames) {
            auto next = run(streams[0]->next(), 30s);
            if (!next || !*next)
                return next.has_value();
        }
        return false;
    });
    close(*joined.room);
    EXPECT_TRUE(pending.get()) << "a reader waiting when the room closed was not ended";
    // After close, every stream must report its end within 10 s.
    for (auto& stream : streams) {
        auto next = run(stream->next(), 10s);
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next) << "a frame stream goes on after close";
    }
    // The event stream must end too, with no Disconnected or other event left over.
    auto event = run(joined.events->next(), 10s);
    ASSERT_TRUE(event);
    EXPECT_FALSE(*event) << "the event stream goes on after close";
}

TEST_F(RoomTest, a_server_side_leave_reports_its_reason_then_ends_the_streams)
{
    struct Case {
        char const* protocol_reason;
        char const* reported;
    };
    // One per run would need one server each; the three names the system relies on.
    Case const cases[] = { { "ROOM_DELETED", "RoomDeleted" }, { "SERVER_SHUTDOWN", "ServerShutdown" }, { "PARTICIPANT_REMOVED", "ParticipantRemoved" } };
    // The participant and track are added once. Each case joins afresh on the same server and is
    // subscribed to the same track again.
    server.add_participant("persona", fake_livekit::persona_metadata);
    server.add_video_track("persona");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.protocol_reason);
        auto joined = join();
        ASSERT_TRUE(joined.room);
        auto subscribed = next_of<TrackSubscribed>(*joined.events);
        ASSERT_TRUE(subscribed && subscribed->track.video);
        auto stream = subscribed->track.video->open_frame_stream();
        ASSERT_TRUE(stream);
        ASSERT_TRUE(next_frame(**stream));

        server.leave(c.protocol_reason);
        auto disconnected = next_of<Disconnected>(*joined.events);
        ASSERT_TRUE(disconnected);
        EXPECT_EQ(disconnected->reason, c.reported);
        // Disconnected must be the last event, so the very next read has to be the end.
        auto after = run(joined.events->next(), 30s);
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after) << "events after the disconnection";
        bool ended = false;
        // Up to 10 reads allow for queued frames before the stream ends.
        for (int i = 0; i < 10 && !ended; ++i) {
            auto frame = run(stream.value()->next(), 30s);
            ASSERT_TRUE(frame);
            ended = !*frame;
        }
        EXPECT_TRUE(ended) << "the frame stream outlives the room";
        close(*joined.room);
    }
}

TEST_F(RoomTest, a_socket_closed_without_goodbye_ends_the_room)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    server.add_video_track("persona");
    auto joined = join();
    ASSERT_TRUE(joined.room);
    ASSERT_TRUE(next_of<TrackSubscribed>(*joined.events));

    server.drop_connections(true);
    // The engine tries to reconnect first; it gives up in its own time.
    bool ended = false;
    // Up to 100 events, each waited on for up to 120 s. Either the end of the stream or a
    // Disconnected ends the loop.
    for (int i = 0; i < 100 && !ended; ++i) {
        auto event = run(joined.events->next(), 120s);
        ASSERT_TRUE(event) << "neither a disconnection nor the end";
        ended = !*event || std::holds_alternative<Disconnected>(**event);
    }
    EXPECT_TRUE(ended);
    close(*joined.room);
}

TEST_F(RoomTest, malformed_signalling_gives_an_error_or_an_ending_room_never_a_hang)
{
    // With malformed answers during the join, connect must fail with a non-empty message rather
    // than hang.
    server.send_malformed(fake_livekit::Server::Malformed::InsteadOfJoins);
    auto refused = try_connect(server.url(), server.token());
    ASSERT_FALSE(refused) << "joined although the server's answers were garbage";
    EXPECT_FALSE(refused.error().message().empty());
    // Switches the malformed answers off, so the next join is normal.
    server.send_malformed(fake_livekit::Server::Malformed::NotAnyMore);

    server.add_participant("persona", fake_livekit::persona_metadata);
    server.add_video_track("persona");
    auto joined = join();
    ASSERT_TRUE(joined.room);
    ASSERT_TRUE(next_of<TrackSubscribed>(*joined.events));
    server.send_malformed(fake_livekit::Server::Malformed::Now);
    // The engine may skip the message or give the room up; either way close finishes.
    auto event = run(joined.events->next(), 5s);
    if (event && *event) {
        EXPECT_FALSE(std::holds_alternative<TrackSubscribed>(**event)) << "an event out of nowhere";
    }
    close(*joined.room);
}

TEST_F(RoomTest, a_refused_token_fails_with_the_servers_text_and_the_token_marked)
{
    // The server quotes the token, as a real one does; twice, to see every one replaced.
    std::string const token = "stolen.eyJzdWIiOiJ2aWV3ZXIifQ.c2lnbmF0dXJl";
    server.refuse_token(token, "invalid token: " + token + " (" + token + "), revoked by the test");
    test_support::LogRecorder log;

    auto connection = try_connect(server.url(), token);
    ASSERT_FALSE(connection);
    auto const& message = connection.error().message();
    EXPECT_NE(message.find("invalid token: [room token] ([room token]), revoked by the test"), std::string::npos) << message;
    EXPECT_EQ(message.find(token), std::string::npos) << message;

    ASSERT_TRUE(fake_livekit::engine_log_caught_up(log)) << "the engine's records did not arrive";
    for (auto const& line : log.messages())
        EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(RoomTest, an_unreachable_server_or_a_bad_url_fails_with_the_engines_text)
{
    struct Case {
        char const* url;
        char const* engine_says;
        char const* why;
    };
    // Three ways to fail before any signalling: a port nothing listens on, a string that is not a
    // URL, and an empty URL. Each error must contain the engine's own text.
    Case const cases[] = {
        { "ws://127.0.0.1:1", "Connection refused", "nothing listens there" },
        { "not a url", "failed to parse the url", "does not parse" },
        { "", "failed to parse the url", "empty" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto connection = try_connect(c.url, server.token());
        ASSERT_FALSE(connection);
        EXPECT_NE(connection.error().message().find(c.engine_says), std::string::npos) << connection.error().message();
    }
}

TEST_F(RoomTest, fifty_joins_and_closes_leave_no_engine_handle_behind)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    server.add_video_track("persona");
    server.add_audio_track("persona");
    server.add_participant("viewer", fake_livekit::viewer_metadata);
    // The count is taken before the loop, so handles held before the test do not count against it.
    auto const before = live_engine_handle_count();
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        auto joined = join();
        ASSERT_TRUE(joined.room);
        // Only the first subscription of each cycle is taken, and it may be video or audio. For
        // video, a frame is read so that a stream handle is open when the room closes.
        auto subscribed = next_of<TrackSubscribed>(*joined.events);
        ASSERT_TRUE(subscribed);
        if (subscribed->track.video) {
            auto stream = subscribed->track.video->open_frame_stream();
            ASSERT_TRUE(stream);
            auto frame = next_frame(**stream);
            ASSERT_TRUE(frame);
            close(*joined.room);
        } else {
            close(*joined.room);
        }
    }
    // Events still under way for the closed rooms drop their handles on arrival.
    test_support::eventually([&] { return live_engine_handle_count() == before; });
    EXPECT_EQ(live_engine_handle_count(), before);
}

TEST_F(RoomTest, no_handle_is_dropped_twice_across_unpublish_server_leave_and_close)
{
    // The engine's log target and the warning it writes when asked to drop a handle it does not
    // know.
    constexpr std::string_view engine_target = "livekit::livekit_ffi::server";
    constexpr std::string_view unknown_handle = "Attempted to drop unknown FFI handle";
    // Without Warn for that target, a double drop would leave no line, so the test skips instead
    // of passing.
    if (!log::enabled(log::Level::Warn, engine_target))
        GTEST_SKIP() << "the log filter hides the engine's warnings";
    test_support::LogRecorder recorder;
    auto const unknown_handle_lines = [&] {
        std::vector<std::string> lines;
        for (auto const& message : recorder.messages())
            if (message.find(unknown_handle) != std::string::npos)
                lines.push_back(message);
        return lines;
    };

    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const first_video = server.add_video_track("persona");
    server.add_audio_track("persona");

    {
        SCOPED_TRACE("a track unpublished, one never looked at, then close");
        auto joined = join();
        ASSERT_TRUE(joined.room);
        // The video and audio subscriptions arrive in either order. The video one is kept, and the
        // audio one is dropped unexamined.
        std::optional<TrackSubscribed> video;
        for (int i = 0; i < 2; ++i) {
            auto subscribed = next_of<TrackSubscribed>(*joined.events);
            ASSERT_TRUE(subscribed);
            if (subscribed->track.video)
                video = std::move(subscribed);
        }
        ASSERT_TRUE(video);
        auto stream = video->track.video->open_frame_stream();
        ASSERT_TRUE(stream);
        ASSERT_TRUE(next_frame(**stream));
        server.unpublish(first_video);
        ASSERT_TRUE(next_of<TrackUnpublished>(*joined.events));
        // The stream and track are released after the unpublish and before close, so both the
        // unpublish path and the close path release handles.
        stream->reset();
        video.reset();
        close(*joined.room);
    }
    {
        SCOPED_TRACE("the server ends the room, then close");
        // The first video track was unpublished, so a fresh one is added; the join again yields
        // two subscriptions.
        server.add_video_track("persona");
        auto joined = join();
        ASSERT_TRUE(joined.room);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(next_of<TrackSubscribed>(*joined.events));
        server.leave("ROOM_DELETED");
        ASSERT_TRUE(next_of<Disconnected>(*joined.events));
        close(*joined.room);
    }

    ASSERT_TRUE(fake_livekit::engine_log_caught_up(recorder)) << "the engine's warnings did not reach the log";
    auto lines = unknown_handle_lines();
    // The caught-up marker is removed, so any line that remains is a real warning and fails the
    // test.
    std::erase(lines, fake_livekit::caught_up_marker());
    for (auto const& line : lines)
        ADD_FAILURE() << line;
}
