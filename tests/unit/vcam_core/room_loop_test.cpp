/*
 * Drives vcam_core::run_room over a scripted room: the test pushes subscribe, unsubscribe,
 * unpublish and disconnect events, delivers frames to whichever track gets opened, then checks
 * open frame streams, sink calls, the status and the log. The loop runs a frame pump for the
 * persona's video, which pushes and reports sizes, while the loop idles the sink and writes the
 * status when that video goes or the room ends. Events are handled in order, so a later
 * subscription opening its stream proves earlier events were handled.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <vcam_core/room_loop.h>

#include <tests/support/log_recorder.h>

#include "fakes.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using platform::runtime::block_on;
using platform::room::TrackPublication;
using platform::room::TrackUnpublished;
using platform::room::TrackUnsubscribed;
using vcam_core::VcamStatus;

namespace {

// A status the loop never writes: it stays as long as the loop writes nothing.
VcamStatus const untouched = VcamStatus::Error { "untouched" };

// The JSON of a Streaming 1280x720 status, compared with what observe_at_idle records.
std::string const streaming_1280x720 = nlohmann::ordered_json(VcamStatus(VcamStatus::Streaming { 1280, 720 })).dump();

// One room loop over a scripted room, with a recording sink.
struct LoopHarness {
    std::shared_ptr<fakes::RoomScript> script = std::make_shared<fakes::RoomScript>();
    std::shared_ptr<fakes::SinkRecord> record = std::make_shared<fakes::SinkRecord>();
    std::shared_ptr<vcam_core::SinkMutex> sink = std::make_shared<vcam_core::SinkMutex>(std::make_unique<fakes::RecordingSink>(record));
    vcam_core::StatusSender status_tx = platform::runtime::watch::channel(untouched).first;
    test_support::LogRecorder log { "vcam_core" };
    platform::runtime::JoinHandle loop;

    LoopHarness()
    {
        // At each sink idle, records the status as it stands then; a Streaming entry shows the
        // idle came before the loop's status write.
        record->observe_at_idle = [this] { return nlohmann::ordered_json(status_tx.borrow()).dump(); };
        auto connection = fakes::connection("room", script);
        loop = platform::runtime::spawn(vcam_core::run_room(connection.room, std::move(connection.events), sink, status_tx), "room loop");
    }
    // Ends the pumps by the end of their streams, then the loop by the end of
    // its events, and waits for all of them: no task outlives the test.
    ~LoopHarness()
    {
        // The wait's result is ignored: the events are closed and the loop joined whether or not
        // every pump let go in time.
        for (auto& feed : script->feeds)
            feed->frames.close();
        fakes::eventually([&] { return script->streams_released(); });
        script->events.close();
        block_on(loop.join());
    }

    // Subscribes a video track of a participant with `metadata`; the feed is the track's.
    std::shared_ptr<fakes::VideoFeed> subscribe_video(std::string sid, std::string metadata = fakes::persona_metadata)
    {
        // new_feed adds the feed to script->feeds, so the destructor and a closing Room also close
        // its stream.
        auto feed = script->new_feed();
        script->events.push(fakes::video_subscribed(std::move(sid), std::move(metadata), feed));
        return feed;
    }
    void unsubscribe(std::string sid) { script->events.push(TrackUnsubscribed { { platform::room::TrackKind::Video, sid, nullptr }, { sid }, {} }); }
    void unpublish(std::string sid) { script->events.push(TrackUnpublished { { sid }, {} }); }

    // Delivers frames (on the real clock) until `pushes` frames have reached the sink.
    bool pump_until(fakes::VideoFeed& feed, int pushes)
    {
        // Each attempt delivers one frame and sleeps 5 ms; frames under 25 ms after the last
        // accepted one are dropped, so a push takes several tries and deliver's result is ignored.
        return fakes::eventually([&] {
            if (record->count("push") >= pushes)
                return true;
            feed.deliver(fakes::uniform_picture(1280, 720, 235, 128, 128));
            std::this_thread::sleep_for(5ms);
            return false;
        });
    }
};

// Open while more streams were opened than destroyed; a cancelled pump destroys its stream.
bool stream_open(fakes::VideoFeed const& feed) { return feed.streams_opened > feed.streams_released; }

}

TEST(IsPersona, only_a_json_object_whose_role_is_exactly_persona)
{
    struct Case {
        char const* metadata;
        bool expected;
    };
    // Surrounding whitespace and extra keys are accepted; the value must be exactly the string
    // persona, inside an object, with nothing after the JSON. Other case, padding, an array or
    // null value, a wrong key, a non-object top level, trailing text and truncated JSON all fail.
    Case const cases[] = {
        { R"({"role":"persona"})", true },
        { R"({"name":"x","role":"persona"})", true },
        { " \n{\"role\" : \"persona\"}\t", true },
        { R"({"role":"Persona"})", false },
        { R"({"role":" persona"})", false },
        { R"({"role":"viewer"})", false },
        { R"({"role":["persona"]})", false },
        { R"({"role":null})", false },
        { R"({"name":"persona"})", false },
        { R"(["role","persona"])", false },
        { R"("persona")", false },
        { R"({"role":"persona"} x)", false },
        { R"({"role":"persona")", false },
        { "", false },
        { "persona", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.metadata);
        EXPECT_EQ(vcam_core::is_persona({ "participant", c.metadata }), c.expected);
    }
}

TEST(RoomLoop, follows_the_persona_video_until_it_is_gone)
{
    LoopHarness harness;
    auto video = harness.subscribe_video("TR_A");
    ASSERT_TRUE(harness.pump_until(*video, 1));
    EXPECT_EQ(harness.status_tx.borrow(), (VcamStatus::Streaming { 1280, 720 }));

    harness.unsubscribe("TR_A");
    // The sink goes idle before the status is written: wait for the later of the two.
    ASSERT_TRUE(fakes::eventually([&] { return harness.status_tx.borrow() == VcamStatus::WaitingForPersona {}; }));
    EXPECT_EQ(harness.record->count("idle"), 1);
    EXPECT_THAT(harness.record->observed_at_idle, ElementsAre(streaming_1280x720)) << "idle first, then the status";
    EXPECT_TRUE(fakes::eventually([&] { return !stream_open(*video); })) << "the pump is cancelled";

    // The unpublish that follows finds no pump; the next subscription shows it was handled.
    harness.unpublish("TR_A");
    auto next = harness.subscribe_video("TR_B");
    ASSERT_TRUE(fakes::eventually([&] { return next->streams_opened == 1; }));
    EXPECT_EQ(harness.record->count("idle"), 1);
    EXPECT_THAT(harness.log.lines(),
        ElementsAre("info vcam: persona video subscribed (TR_A)", "info vcam: persona video 1280x720", "info vcam: persona video gone",
            "info vcam: persona video subscribed (TR_B)"));
}

TEST(RoomLoop, a_second_persona_track_replaces_the_first_and_later_events_for_the_first_are_ignored)
{
    LoopHarness harness;
    auto first = harness.subscribe_video("TR_A");
    ASSERT_TRUE(harness.pump_until(*first, 1));
    // Resets to a status the loop never writes, so any write during the switch of pumps would
    // show.
    harness.status_tx.send(untouched);

    auto second = harness.subscribe_video("TR_B");
    // The new stream opens and the first is released: starting the second pump cancels the first.
    ASSERT_TRUE(fakes::eventually([&] { return second->streams_opened == 1 && !stream_open(*first); }));
    EXPECT_EQ(harness.status_tx.borrow(), untouched) << "no status between the two pumps";

    harness.unsubscribe("TR_A");
    harness.unpublish("TR_A");
    // Two pushes in total, one of them from the first pump, so the second pump has pushed at least
    // once.
    ASSERT_TRUE(harness.pump_until(*second, 2));
    EXPECT_EQ(harness.status_tx.borrow(), (VcamStatus::Streaming { 1280, 720 })) << "the new pump reports its first frame";
    EXPECT_EQ(harness.record->count("idle"), 0);
    EXPECT_TRUE(stream_open(*second));
    EXPECT_THAT(harness.log.lines(),
        ElementsAre("info vcam: persona video subscribed (TR_A)", "info vcam: persona video 1280x720",
            "info vcam: persona video subscribed (TR_B)", "info vcam: persona video 1280x720"));
}

TEST(RoomLoop, ignores_every_track_but_the_persona_video)
{
    LoopHarness harness;
    std::vector<std::shared_ptr<fakes::VideoFeed>> ignored = {
        harness.subscribe_video("TR_viewer", R"({"role":"viewer"})"),
        harness.subscribe_video("TR_empty", ""),
        harness.subscribe_video("TR_text", "not json"),
        harness.subscribe_video("TR_case", R"({"role":"Persona"})"),
    };
    // An audio subscription with the persona metadata, still ignored because only video is
    // followed.
    harness.script->events.push(platform::room::TrackSubscribed {
        { platform::room::TrackKind::Audio, "TR_audio", nullptr }, { "TR_audio" }, { "persona", fakes::persona_metadata } });
    // Events for tracks never followed must neither idle the sink nor touch the status.
    harness.unsubscribe("TR_viewer");
    harness.unpublish("TR_audio");

    auto persona = harness.subscribe_video("TR_persona");
    // The persona stream opening means every earlier event was handled, so the checks below are
    // final.
    ASSERT_TRUE(fakes::eventually([&] { return persona->streams_opened == 1; }));
    for (auto const& feed : ignored)
        EXPECT_EQ(feed->streams_opened, 0);
    EXPECT_EQ(harness.status_tx.borrow(), untouched);
    EXPECT_EQ(harness.record->count("idle"), 0);
    EXPECT_THAT(harness.log.lines(), ElementsAre("info vcam: persona video subscribed (TR_persona)"));
}

TEST(RoomLoop, ends_by_itself_on_disconnect_or_end_of_events_cancelling_the_pump)
{
    struct Case {
        std::optional<std::string> disconnect_reason;
        std::vector<std::string> last_log_lines;
    };
    // Disconnected logs a warning with its reason; a plain end of events ends the loop silently.
    // Both idle the sink, then set Idle.
    Case const cases[] = {
        { "ServerShutdown", { "warn vcam: disconnected: ServerShutdown" } },
        { std::nullopt, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.disconnect_reason.value_or("end of events"));
        LoopHarness harness;
        auto video = harness.subscribe_video("TR_A");
        ASSERT_TRUE(harness.pump_until(*video, 1));

        if (c.disconnect_reason)
            harness.script->events.push(platform::room::Disconnected { *c.disconnect_reason });
        else
            harness.script->events.close();
        ASSERT_TRUE(fakes::eventually([&] { return harness.loop.is_finished(); }));

        EXPECT_EQ(harness.record->count("idle"), 1);
        EXPECT_EQ(harness.status_tx.borrow(), VcamStatus::Idle {});
        EXPECT_THAT(harness.record->observed_at_idle, ElementsAre(streaming_1280x720)) << "idle first, then the status";
        EXPECT_TRUE(fakes::eventually([&] { return !stream_open(*video); })) << "the pump is cancelled";
        auto lines = harness.log.lines();
        lines.erase(lines.begin(), lines.begin() + 2); // subscribed, persona video 1280x720
        EXPECT_EQ(lines, c.last_log_lines);
    }
}

TEST(RoomLoop, an_aborted_loop_leaves_its_pump_running_and_does_nothing_else)
{
    LoopHarness harness;
    auto video = harness.subscribe_video("TR_A");
    ASSERT_TRUE(harness.pump_until(*video, 1));

    // Aborting skips the loop's own shutdown: no idle, no status write, no cancel of the pump.
    harness.loop.abort();
    ASSERT_TRUE(fakes::eventually([&] { return harness.loop.is_finished(); }));
    EXPECT_EQ(harness.record->count("idle"), 0);
    EXPECT_EQ(harness.status_tx.borrow(), (VcamStatus::Streaming { 1280, 720 }));

    // Still running after the loop is gone, the pump takes a second frame into the sink.
    ASSERT_TRUE(harness.pump_until(*video, 2)) << "the pump goes on until its stream ends";
    video->frames.close();
    EXPECT_TRUE(fakes::eventually([&] { return !stream_open(*video); }));
    // A pump ending on its own stream end does not idle the sink.
    EXPECT_EQ(harness.record->count("idle"), 0);
}
