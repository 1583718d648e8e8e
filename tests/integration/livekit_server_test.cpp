// The room client and the camera session through LiveKit's real engine against
// a real LiveKit server, with the test publisher as the persona: what a user
// meets, where the fake server scripts faults.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <engine_log.h>
#include <fake_livekit.h>
#include <livekit_server.h>
#include <platform/room/room.h>
#include <tests/support/log_recorder.h>
#include <tests/support/run_task.h>
#include "vcam_recording.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using namespace vcam_recording;
using platform::room::Disconnected;
using platform::room::I420Frame;
using platform::room::RoomEvent;
using platform::room::TrackSubscribed;

namespace {

// The persona metadata comes from the fake server's support code, so the subscription checks below
// compare against the same text the publisher sends.
char const* const persona_metadata = fake_livekit::persona_metadata;

// The persona video's solid part after VP8 and decoding.
constexpr int codec_tolerance_yuv = 24;

// Fixture for the room client alone. Each test gets a server from the environment and connects
// with its URL and a token. Every wait has a time limit, so a stuck engine fails the test instead
// of hanging it.
class LiveKitRoom : public ::testing::Test {
protected:
    // Created from the environment when the fixture is built. The tests use its URL, room name,
    // tokens and publish helper.
    livekit_server::Server server = livekit_server::Server::from_environment();

    // Runs the asynchronous connect with a 60 s limit. An empty result from run means the time ran
    // out, and this becomes a failed Result with its own message. Otherwise the engine's Result is
    // passed back unchanged, errors included.
    platform::Result<platform::room::Connection> connect(std::string const& token)
    {
        auto result = test_support::run(platform::room::connect(server.url(), token, {}), 60s);
        if (!result)
            return platform::fail("connect did not finish in time");
        return std::move(*result);
    }

    // Events until one of kind E; the ones before it are appended to `passed`.
    template<typename E>
    std::optional<E> next_of(platform::room::RoomEvents& events, std::vector<RoomEvent>* passed = nullptr, std::chrono::seconds limit = 60s)
    {
        // One deadline covers the whole search, but it is checked only between events. Each single
        // wait is bounded by the full limit on its own.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = test_support::run(events.next(), limit);
            // An empty outer value is a timeout and an empty inner value is the end of the stream.
            // Both give nullopt. Events already appended to passed stay there.
            if (!event || !*event)
                return std::nullopt;
            // The event is a variant. get_if finds the wanted alternative in place, and only that
            // alternative is moved out.
            if (auto* wanted = std::get_if<E>(&**event))
                return std::move(*wanted);
            if (passed)
                passed->push_back(std::move(**event));
        }
        return std::nullopt;
    }

    // Waits up to 30 s for a frame. A timeout and a stream end both give nullopt, which the
    // callers turn into a failure with ASSERT_TRUE.
    std::optional<I420Frame> next_frame(platform::room::VideoFrameStream& stream)
    {
        auto frame = test_support::run(stream.next(), 30s);
        if (!frame || !*frame)
            return std::nullopt;
        return std::move(**frame);
    }
};

}

TEST_F(LiveKitRoom, joins_through_the_v1_path_and_receives_the_persona_video)
{
    // The recorder starts before connect so that it captures the engine's line naming the
    // signalling path.
    test_support::LogRecorder log;
    // The persona publishes before the client joins, so its track comes with the join rather than
    // as a later arrival.
    auto persona = server.publish("persona", persona_metadata);
    ASSERT_TRUE(server.has_participant("persona"));

    auto connection = connect(server.token());
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ(connection->room->name(), server.room());
    // The path check only works if the engine logs "path=v1" during connect. The absence of
    // "path=v0" below rules out a second, fallback attempt.
    auto const lines = log.messages();
    EXPECT_TRUE(std::ranges::any_of(lines, [](auto const& line) { return line.find("path=v1") != std::string::npos; }))
        << "the engine reports which signalling path it took";
    EXPECT_FALSE(std::ranges::any_of(lines, [](auto const& line) { return line.find("path=v0") != std::string::npos; }));

    auto subscribed = next_of<TrackSubscribed>(*connection->events);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->participant.identity, "persona");
    EXPECT_EQ(subscribed->participant.metadata, persona_metadata);
    ASSERT_TRUE(subscribed->track.video);
    auto stream = subscribed->track.video->open_frame_stream();
    ASSERT_TRUE(stream) << stream.error().message();

    // Consecutive frames carry consecutive numbers, modulo the file's loop.
    std::optional<std::uint32_t> previous;
    // Counts pairs where a frame's number is one more than the previous number, wrapping at
    // persona_loop_frames. For example, with a loop of 250 frames, 249 followed by 0 counts. A
    // counter that does not read sets previous to empty, so the next pair is not counted. Up to 60
    // frames are read to find 10 pairs, which allows for dropped frames.
    int consecutive = 0;
    for (int i = 0; i < 60 && consecutive < 10; ++i) {
        auto frame = next_frame(**stream);
        ASSERT_TRUE(frame) << "frame " << i;
        ASSERT_EQ(frame->width(), 1280u);
        ASSERT_EQ(frame->height(), 720u);
        auto const number = fake_livekit::read_frame_counter(*frame);
        if (previous && number && *number == (*previous + 1) % livekit_server::persona_loop_frames)
            ++consecutive;
        previous = number;
        // Tolerance 24 is looser than the 12 used against the fake server, because this picture
        // has passed through VP8.
        EXPECT_TRUE(fake_livekit::near(fake_livekit::solid_colour(*frame), fake_livekit::green, codec_tolerance_yuv));
    }
    EXPECT_GE(consecutive, 10) << "the frame numbers do not read back";

    // The outer check is that close finished within 30 s. The inner check is that it succeeded.
    auto closed = test_support::run(connection->room->close(), 30s);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed) << closed->error().message();
}

// The server's 401 quotes the token whole; it must not come out of the room layer.
TEST_F(LiveKitRoom, a_token_signed_with_the_wrong_secret_fails_without_showing_the_token)
{
    // The token is signed with a secret the server does not hold, so the server answers with a
    // 401.
    auto const token = server.mint_token("viewer", "not-the-servers-secret");
    ASSERT_FALSE(token.empty());
    // The recorder starts only after minting, so it sees just the connect attempt.
    test_support::LogRecorder log;

    auto connection = connect(token);
    ASSERT_FALSE(connection);
    auto const& message = connection.error().message();
    EXPECT_EQ(message.find(token), std::string::npos) << message;
    EXPECT_NE(message.find("invalid token: [room token]"), std::string::npos) << message;
    EXPECT_NE(message.find("401"), std::string::npos) << message;

    // Waits until the engine's log records have reached the recorder before scanning them.
    // Otherwise the scan could pass on a log that is only partly there.
    ASSERT_TRUE(fake_livekit::engine_log_caught_up(log)) << "the engine's records did not arrive";
    int marked = 0;
    for (auto const& line : log.messages()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        // The signature alone is a secret too.
        EXPECT_EQ(line.find(token.substr(token.rfind('.'))), std::string::npos) << line;
        // Adding the bool counts the lines that carry the mark.
        marked += line.find("[room token]") != std::string::npos;
    }
    EXPECT_GT(marked, 0) << "the engine logs the refusal, with the mark in place of the token";
}

namespace {

// Fixture for the camera session. RecordedSession supplies join, stop, the status recorder and the
// journal of log lines and pushes. This fixture adds a real server, and start joins with the
// server's URL and token.
class LiveKitSession : public RecordedSession {
protected:
    livekit_server::Server server = livekit_server::Server::from_environment();

    bool start() { return join(server.url(), server.token()); }

    // The persona publishes, the session starts and streams it.
    livekit_server::Publisher streaming_persona()
    {
        auto persona = server.publish("persona", persona_metadata);
        EXPECT_TRUE(server.has_participant("persona"));
        EXPECT_TRUE(start());
        EXPECT_TRUE(statuses.saw_last(streaming(1280, 720)));
        EXPECT_TRUE(more_pushes(10));
        return persona;
    }
};

// The streaming status at 1280x720, built once so every test compares the same text.
std::string const persona_streaming = streaming(1280, 720);

}

TEST_F(LiveKitSession, streams_the_persona_at_1280_by_720_into_the_sink)
{
    auto persona = server.publish("persona", persona_metadata);
    ASSERT_TRUE(server.has_participant("persona"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(statuses.saw_last(persona_streaming));
    ASSERT_TRUE(pushes_settle_on("green", 30));

    // 16:9 like the canvas: the picture fills it, the frame number's band on top.
    auto const frame = journal->frame();
    // A bottom-left pixel and a right-edge pixel at row 200 are both green, so the picture spans
    // the canvas's full width and reaches its last row.
    EXPECT_EQ(colour_name(pixel_at(frame, 0, canvas_height - 1)), "green");
    EXPECT_EQ(colour_name(pixel_at(frame, canvas_width - 1, 200)), "green");

    ASSERT_TRUE(stop());
    // Pushes are left out so the order of events can be checked. The subscription line is matched
    // by prefix only, because the track sid differs on each run.
    EXPECT_THAT(journal->without_pushes(),
        ElementsAre("idle", "info vcam: joined room " + server.room(), ::testing::StartsWith("info vcam: persona video subscribed (TR_"),
            "info vcam: persona video 1280x720", "info vcam: left room", "idle"));
    EXPECT_THAT(journal->push_colours(), ElementsAre("green"));
    ASSERT_TRUE(statuses.saw_last(idle));
    EXPECT_TRUE(written_in_order(statuses.seen(), { idle, connecting, waiting, persona_streaming, idle }));
}

TEST_F(LiveKitSession, a_persona_that_joins_late_is_streamed)
{
    auto audience = server.publish("audience", fake_livekit::viewer_metadata);
    ASSERT_TRUE(server.has_participant("audience"));
    ASSERT_TRUE(start());
    // With only an audience in the room, the session stops at waiting and pushes nothing.
    ASSERT_TRUE(statuses.saw_last(waiting));
    EXPECT_EQ(journal->push_count(), 0) << "the audience's video is not pumped";

    auto persona = server.publish("persona", persona_metadata);
    ASSERT_TRUE(statuses.saw_last(persona_streaming));
    ASSERT_TRUE(pushes_settle_on("green", 10));
    EXPECT_TRUE(written_in_order(statuses.seen(), { idle, connecting, waiting, persona_streaming }));
}

// The server closes its participants in no set order: the persona's departure
// may reach us before the room's end, or not at all.
TEST_F(LiveKitSession, the_room_deleted_while_streaming_logs_the_reason_and_idles)
{
    auto persona = streaming_persona();
    // streaming_persona reports problems with EXPECT, so the test stops here if any of them
    // failed.
    ASSERT_FALSE(HasFailure());
    // Both records are cleared, so the checks below see only what the room's deletion causes.
    journal->clear();
    statuses.clear();

    server.delete_room();
    ASSERT_TRUE(statuses.saw_last(idle));
    auto const logged = journal->without_pushes();
    std::vector<std::string> const room_first { "warn vcam: disconnected: RoomDeleted", "idle" };
    std::vector<std::string> const persona_first { "info vcam: persona video gone", "idle", "warn vcam: disconnected: RoomDeleted", "idle" };
    EXPECT_TRUE(logged == room_first || logged == persona_first) << ::testing::PrintToString(logged);
    // The status history follows the log order. Persona-first passes through waiting before idle;
    // room-first records a single idle.
    if (logged == persona_first)
        EXPECT_TRUE(written_in_order(statuses.seen(), { waiting, idle }));
    else
        EXPECT_THAT(statuses.seen(), ElementsAre(idle));

    journal->clear();
    ASSERT_TRUE(stop());
    // Even after the server ended the room, stop still logs leaving it and idles once more.
    EXPECT_THAT(journal->without_pushes(), ElementsAre("info vcam: left room", "idle"));
}

// The engine resumes on its own: the session never hears of a disconnection
// and the persona's new track is streamed again.
TEST_F(LiveKitSession, a_server_restart_while_streaming_resumes_without_a_disconnection)
{
    auto persona = streaming_persona();
    ASSERT_FALSE(HasFailure());
    journal->clear();

    server.kill();
    // The count is taken right after the kill; 30 further pushes show that frames came back.
    auto const pushes_after_kill = journal->push_count();
    ASSERT_TRUE(server.has_participant("persona")) << "the publisher joined the new server";
    ASSERT_TRUE(eventually([&] { return journal->push_count() >= pushes_after_kill + 30; }, 120s)) << "frames did not return";
    ASSERT_TRUE(statuses.saw_last(persona_streaming));

    for (auto const& entry : journal->without_pushes())
        EXPECT_EQ(entry.find("disconnected"), std::string::npos) << entry;
    // Equal counts mean every idle pairs with a "persona video gone". For example, one of each
    // passes, and so does none of either if the old track's end was never reported.
    EXPECT_EQ(std::ranges::count(journal->without_pushes(), std::string("idle")),
        std::ranges::count(journal->without_pushes(), std::string("info vcam: persona video gone")))
        << "the sink idles only for the persona's old track";
}
