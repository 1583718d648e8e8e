// The camera session as the shell drives it: the production Vcam joining the
// fake server through LiveKit's real engine, with a sink that records what
// reaches it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>
#include <nlohmann/json.hpp>

#include <fake_livekit.h>
#include "vcam_recording.h"
#include <platform/log/log.h>
#include <platform/room/diagnostics.h>
#include <platform/runtime/runtime.h>
#include <vcam_core/frame_sink.h>
#include <vcam_core/vcam.h>
#include <tests/support/eventually.h>
#include <tests/support/run_task.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using platform::runtime::Task;
using vcam_core::Vcam;
using vcam_core::VcamStatus;

namespace {

using test_support::run;
using namespace vcam_recording;

// Joins a fake server set up from the environment. The no-argument start joins with that server's
// own url and token and fails the test through join when the start times out or returns an error.
class VcamSession : public RecordedSession {
protected:
    fake_livekit::Server server = fake_livekit::Server::from_environment();

    using RecordedSession::start;
    bool start() { return join(server.url(), server.token()); }
};
}

TEST_F(VcamSession, a_session_joins_streams_letterboxed_persona_frames_and_leaves)
{
    server.set_room_name("studio-seven");
    server.add_participant("persona", fake_livekit::persona_metadata);
    EXPECT_EQ(json(vcam.status()), idle);

    ASSERT_TRUE(start());
    // With a persona but no video track, the session waits for the persona and pushes nothing.
    ASSERT_TRUE(statuses.saw_last(waiting));
    EXPECT_EQ(journal->push_count(), 0);

    // The returned sid is matched against the subscription log line below.
    auto const sid = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::green });
    ASSERT_TRUE(statuses.saw_last(streaming(320, 240)));
    EXPECT_EQ(json(vcam.status()), R"({"state":"streaming","source_width":320,"source_height":240})");
    ASSERT_TRUE(more_pushes(5));

    auto const frame = journal->frame();
    // Every push is 1280 x 720 x 4 = 3,686,400 bytes.
    ASSERT_EQ(frame.size(), canvas_stride * canvas_height);
    // 320 x 240 fills 960 x 720 at x = 160: black opaque bars left and right.
    int bar_pixels_not_black = 0;
    // Counts pixels that are not opaque black in the bars: x below 160 and x from 1120 (160 + 960)
    // on.
    for (std::size_t y = 0; y < canvas_height; ++y)
        for (std::size_t x = 0; x < canvas_width; ++x)
            if ((x < 160 || x >= 1120) && pixel_at(frame, x, y) != Bgra { 0, 0, 0, 0xFF })
                ++bar_pixels_not_black;
    EXPECT_EQ(bar_pixels_not_black, 0);
    // The picture's solid part (below the counter band, away from its edges).
    long sum[4] {};
    long count = 0;
    // Averages rows 240 to 699 and columns 180 to 1099. That stays 20 pixels inside each side of
    // the picture and above its bottom, for 460 x 920 = 423,200 pixels.
    for (std::size_t y = 240; y < 700; ++y)
        for (std::size_t x = 180; x < 1100; ++x, ++count)
            for (int c = 0; c < 4; ++c)
                sum[c] += pixel_at(frame, x, y)[c];
    // Integer mean per channel, in B, G, R, A order.
    Bgra const mean { std::uint8_t(sum[0] / count), std::uint8_t(sum[1] / count), std::uint8_t(sum[2] / count), std::uint8_t(sum[3] / count) };
    auto const expected = converted(fake_livekit::green);
    // distance takes the worst single channel, so each of the four channels must be within 32 of
    // the converted green.
    EXPECT_LE(distance(mean, expected), codec_tolerance) << "B G R A " << int(mean[0]) << " " << int(mean[1]) << " " << int(mean[2]) << " " << int(mean[3])
                                                         << ", sent " << int(expected[0]) << " " << int(expected[1]) << " " << int(expected[2]);
    EXPECT_EQ(mean[3], 0xFF);
    // The probe row is below the counter band, so these two pixels test where the picture starts
    // and ends.
    EXPECT_EQ(colour_name(pixel_at(frame, 160, probe_row)), "green") << "the picture starts at x = 160";
    EXPECT_EQ(colour_name(pixel_at(frame, 1119, probe_row)), "green") << "and ends at x = 1119";

    ASSERT_TRUE(stop());
    EXPECT_EQ(json(vcam.status()), idle);
    // The first idle comes from start before it joins, the last from stop after it leaves. Pushes
    // are left out because a cancelled pump may push around these entries.
    EXPECT_THAT(journal->without_pushes(),
        ElementsAre("idle", "info vcam: joined room studio-seven", "info vcam: persona video subscribed (" + sid + ")",
            "info vcam: persona video 320x240", "info vcam: left room", "idle"));
    // The sink folds consecutive pushes of one colour into one entry, so a single "green" means no
    // other colour reached the probe point.
    EXPECT_THAT(journal->push_colours(), ElementsAre("green")) << "only the persona's picture";
    ASSERT_TRUE(statuses.saw_last(idle));
    // A receiver can miss values written close together, so the seen statuses are checked as an
    // ordered subsequence of the written ones.
    EXPECT_TRUE(written_in_order(statuses.seen(), { idle, connecting, waiting, streaming(320, 240), idle }));
}

TEST_F(VcamSession, a_failed_join_reports_why_and_leaves_no_session)
{
    struct Case {
        std::string url;
        char const* token;
        char const* engine_says;
    };
    server.refuse_token("stolen", "token revoked by the test");
    Case const cases[] = {
        { server.url(), "stolen", "token revoked by the test" },
        { "ws://127.0.0.1:1", "any", "Connection refused" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.engine_says);
        // Clearing per case checks each case's journal and statuses alone.
        journal->clear();
        statuses.clear();

        auto started = start(c.url, c.token);
        ASSERT_TRUE(started) << "start did not finish in time";
        ASSERT_FALSE(*started);
        auto const& message = started->error().message();
        // The message is the session's prefix followed by the engine's own text.
        EXPECT_TRUE(message.starts_with("could not join the room: ")) << message;
        EXPECT_NE(message.find(c.engine_says), std::string::npos) << message;
        EXPECT_EQ(vcam.status(), VcamStatus::Error { message });
        // ordered_json keeps "state" before "message", matching the status's JSON form.
        EXPECT_EQ(json(vcam.status()), (nlohmann::ordered_json { { "state", "error" }, { "message", message } }.dump()));
        ASSERT_TRUE(statuses.saw_last(json(VcamStatus::Error { message })));
        EXPECT_TRUE(written_in_order(statuses.seen(), { idle, connecting, json(VcamStatus::Error { message }) }));

        // No session: stop has no room to leave.
        ASSERT_TRUE(stop());
        EXPECT_EQ(json(vcam.status()), idle);
        // Only the idles from start and from stop; a failed join writes no vcam_core log line.
        EXPECT_THAT(journal->all(), ElementsAre("idle", "idle")) << "nothing logged";
    }
}

TEST_F(VcamSession, start_while_running_leaves_the_room_before_joining_the_next)
{
    server.set_room_name("first-room");
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const sid = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::green });
    ASSERT_TRUE(start());
    ASSERT_TRUE(statuses.saw_last(streaming(320, 240)));
    ASSERT_TRUE(more_pushes(3));

    // Clearing here leaves only what the second start does.
    journal->clear();
    statuses.clear();
    server.set_room_name("second-room");
    ASSERT_TRUE(start());
    ASSERT_TRUE(statuses.saw_last(streaming(320, 240)));
    ASSERT_TRUE(more_pushes(3));

    // The second start leaves the first room and idles the sink before it joins. The persona's
    // track keeps its sid in the new room.
    EXPECT_THAT(journal->without_pushes(),
        ElementsAre("info vcam: left room", "idle", "info vcam: joined room second-room",
            "info vcam: persona video subscribed (" + sid + ")", "info vcam: persona video 320x240"));
    // status_at_idle is read directly rather than through an accessor, so the journal's lock is
    // held.
    std::lock_guard lock(journal->mutex);
    EXPECT_THAT(journal->status_at_idle, ElementsAre(streaming(320, 240))) << "the sink went idle before Idle and Connecting were written";
    EXPECT_TRUE(written_in_order(statuses.seen(), { idle, connecting, waiting, streaming(320, 240) }));
}

TEST_F(VcamSession, stop_without_a_session_idles_the_sink_and_wakes_every_receiver)
{
    // Each waiter's task refers to its waiter, so the array must outlive the tasks; the final loop
    // waits for every task to finish.
    struct Waiter {
        explicit Waiter(vcam_core::StatusReceiver receiver)
            : receiver(std::move(receiver))
        {
        }
        vcam_core::StatusReceiver receiver;
        std::atomic<bool> woken { false };
        platform::runtime::JoinHandle task;
    };
    // Both receivers subscribe before stop, so both are suspended in changed when the status is
    // written.
    std::array<Waiter, 2> waiters { Waiter(vcam.subscribe_status()), Waiter(vcam.subscribe_status()) };
    for (auto& waiter : waiters)
        waiter.task = platform::runtime::spawn([](Waiter& waiter) -> Task<void> {
            auto changed = co_await waiter.receiver.changed();
            // Only a true result from changed counts as a wake-up.
            if (changed)
                waiter.woken = true;
        }(waiter));

    ASSERT_TRUE(stop());
    for (auto& waiter : waiters) {
        EXPECT_TRUE(eventually([&] { return waiter.woken.load(); })) << "the value did not change, the write still wakes";
        EXPECT_EQ(json(waiter.receiver.borrow()), idle);
        EXPECT_TRUE(eventually([&] { return waiter.task.is_finished(); }));
    }
    // A single idle from stop and no log line.
    EXPECT_THAT(journal->all(), ElementsAre("idle")) << "nothing logged";
}

TEST_F(VcamSession, a_disconnection_while_pumping_logs_its_reason_once_then_idles)
{
    struct Case {
        char const* protocol_reason;
        char const* name;
    };
    // Each pair is the reason the server sends and the name the session logs for it.
    Case const cases[] = { { "ROOM_DELETED", "RoomDeleted" }, { "SERVER_SHUTDOWN", "ServerShutdown" } };
    server.add_participant("persona", fake_livekit::persona_metadata);
    server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::blue });
    // Each case starts a new session on the same server, whose persona track stays published.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.protocol_reason);
        ASSERT_TRUE(start());
        ASSERT_TRUE(statuses.saw_last(streaming(320, 240)));
        ASSERT_TRUE(more_pushes(3));
        journal->clear();
        statuses.clear();

        server.leave(c.protocol_reason);
        ASSERT_TRUE(statuses.saw_last(idle));
        // The status goes straight from streaming to Idle, written once.
        EXPECT_THAT(statuses.seen(), ElementsAre(idle));
        EXPECT_THAT(journal->without_pushes(), ElementsAre(std::string("warn vcam: disconnected: ") + c.name, "idle"));

        // The ended room's record stays until the next stop, which leaves it as usual.
        journal->clear();
        ASSERT_TRUE(stop());
        // After the room has ended, stop still logs that it left the room, then idles.
        EXPECT_THAT(journal->without_pushes(), ElementsAre("info vcam: left room", "idle"));
    }
}

TEST_F(VcamSession, the_persona_video_going_away_idles_the_sink_until_the_next_one)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const first = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::red });
    ASSERT_TRUE(start());
    ASSERT_TRUE(statuses.saw_last(streaming(320, 240)));
    ASSERT_TRUE(more_pushes(3));
    journal->clear();
    statuses.clear();

    // Unsubscribed, then unpublished: the second event finds no pump.
    server.unpublish(first);
    ASSERT_TRUE(statuses.saw_last(waiting));
    auto const second = server.add_video_track("persona", { .width = 320, .height = 180, .fps = 15, .colour = fake_livekit::blue });
    ASSERT_TRUE(statuses.saw_last(streaming(320, 180)));
    // Five blue pushes in a row at the probe point show that the new track's pictures have
    // replaced the red ones.
    ASSERT_TRUE(pushes_settle_on("blue", 5));

    // The track's two events produce one "gone" line and one idle.
    EXPECT_THAT(journal->without_pushes(),
        ElementsAre("info vcam: persona video gone", "idle", "info vcam: persona video subscribed (" + second + ")", "info vcam: persona video 320x180"));
    EXPECT_THAT(statuses.seen(), ElementsAre(waiting, streaming(320, 180)));
}

TEST_F(VcamSession, only_video_of_a_participant_whose_role_is_persona_is_pumped)
{
    struct Case {
        char const* identity;
        std::string metadata;
    };
    // None of these is exactly a "persona" string role in an object: one is padded with a space,
    // one role is a number, one is an array, and the rest come from the fake server's metadata
    // values. Each publishes red 160 x 120 video that must never be pumped.
    Case const others[] = {
        { "viewer", fake_livekit::viewer_metadata },
        { "silent", "" },
        { "scribble", fake_livekit::not_json_metadata },
        { "capital", fake_livekit::capitalised_persona_metadata },
        { "padded", R"({"role":" persona"})" },
        { "numbered", R"({"role":1})" },
        { "listed", R"(["role","persona"])" },
    };
    for (auto const& other : others) {
        server.add_participant(other.identity, other.metadata);
        server.add_video_track(other.identity, { .width = 160, .height = 120, .fps = 10, .colour = fake_livekit::red });
    }
    // The persona's audio comes with the first offer too.
    server.add_participant("persona", R"({"name":"x","role":"persona"})");
    server.add_audio_track("persona");

    ASSERT_TRUE(start());
    ASSERT_TRUE(statuses.saw_last(waiting));
    // Once the client has answered the offer with those tracks, their
    // subscriptions are ahead of any later track's in the room's events.
    ASSERT_TRUE(eventually([&] {
        auto const state = server.state();
        // The fake server reports one session whose subscriber connection is up.
        return state["sessions"].size() == 1 && state["sessions"][0]["subscriber"] == "connected";
    }));
    // None of the others' video and not the persona's audio moved the status past waiting.
    EXPECT_EQ(json(vcam.status()), waiting);

    auto const sid = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::green });
    ASSERT_TRUE(statuses.saw_last(streaming(320, 240)));
    ASSERT_TRUE(pushes_settle_on("green", 5));

    EXPECT_THAT(journal->without_pushes(),
        ElementsAre("idle", "info vcam: joined room fake-room", "info vcam: persona video subscribed (" + sid + ")", "info vcam: persona video 320x240"));
    // No red push: no other participant's video reached the sink.
    EXPECT_THAT(journal->push_colours(), ElementsAre("green"));
    EXPECT_TRUE(written_in_order(statuses.seen(), { idle, connecting, waiting, streaming(320, 240) }));
}

TEST_F(VcamSession, a_second_persona_track_replaces_the_first)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const first = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::red });
    ASSERT_TRUE(start());
    ASSERT_TRUE(statuses.saw_last(streaming(320, 240)));
    ASSERT_TRUE(pushes_settle_on("red", 3));

    // Publishing a second persona track while the first still streams moves the status to 320 x
    // 180.
    auto const second = server.add_video_track("persona", { .width = 320, .height = 180, .fps = 15, .colour = fake_livekit::green });
    ASSERT_TRUE(statuses.saw_last(streaming(320, 180)));
    // The first pump was cancelled: its red would break the run.
    ASSERT_TRUE(pushes_settle_on("green", 10));

    // Events of the first track are no longer the session's business. A third
    // track, subscribed after them, shows that they have been handled.
    server.unpublish(first);
    // A portrait track, 240 x 320, so its size is distinct from both earlier sizes.
    auto const third = server.add_video_track("persona", { .width = 240, .height = 320, .fps = 15, .colour = fake_livekit::blue });
    ASSERT_TRUE(statuses.saw_last(streaming(240, 320)));
    ASSERT_TRUE(pushes_settle_on("blue", 10));

    // Each track adds its subscription line and its size line, in publish order.
    EXPECT_THAT(journal->without_pushes(),
        ElementsAre("idle", "info vcam: joined room fake-room", "info vcam: persona video subscribed (" + first + ")",
            "info vcam: persona video 320x240", "info vcam: persona video subscribed (" + second + ")", "info vcam: persona video 320x180",
            "info vcam: persona video subscribed (" + third + ")", "info vcam: persona video 240x320"))
        << "no idle, no \"persona video gone\"";
    EXPECT_TRUE(written_in_order(statuses.seen(), { idle, connecting, waiting, streaming(320, 240), streaming(320, 180), streaming(240, 320) }));
}

TEST_F(VcamSession, a_size_change_mid_stream_is_reported_and_refills_the_canvas)
{
    server.add_participant("persona", fake_livekit::persona_metadata);
    auto const sid = server.add_video_track("persona", { .width = 320, .height = 240, .fps = 15, .colour = fake_livekit::green });
    ASSERT_TRUE(start());
    ASSERT_TRUE(statuses.saw_last(streaming(320, 240)));
    ASSERT_TRUE(more_pushes(3));
    // At 320 x 240 the left bar is opaque black at x = 0.
    EXPECT_EQ(pixel_at(journal->frame(), 0, probe_row), (Bgra { 0, 0, 0, 0xFF }));

    server.resize(sid, 640, 360);
    ASSERT_TRUE(statuses.saw_last(streaming(640, 360)));
    ASSERT_TRUE(more_pushes(3));

    // 16:9 like the canvas: the picture reaches every edge.
    auto const frame = journal->frame();
    // Samples the left edge, the middle and the right edge on three rows, including the last row,
    // 719.
    for (std::size_t x : { std::size_t(0), std::size_t(640), canvas_width - 1 })
        for (std::size_t y : { std::size_t(200), probe_row, canvas_height - 1 })
            EXPECT_EQ(colour_name(pixel_at(frame, x, y)), "green") << x << ", " << y;
    // A resize logs only the new size, with no new subscription line.
    EXPECT_THAT(journal->without_pushes(),
        ElementsAre("idle", "info vcam: joined room fake-room", "info vcam: persona video subscribed (" + sid + ")",
            "info vcam: persona video 320x240", "info vcam: persona video 640x360"));
    EXPECT_TRUE(written_in_order(statuses.seen(), { idle, connecting, waiting, streaming(320, 240), streaming(640, 360) }));
}
