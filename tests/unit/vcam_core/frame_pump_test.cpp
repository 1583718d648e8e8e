/*
 * Drives vcam_core::pump_frames through the fakes: a test starts pumps on fed tracks, sets the
 * millisecond clock they read, delivers pictures one at a time, then checks the recording sink,
 * the status channel and the log. Because deliver returns only once the pump has released the
 * picture, each check runs after that frame was pushed or dropped. All pumps of a harness share
 * one sink mutex and one status sender, so a later pump meets whatever an earlier one left.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <vcam_core/frame_pump.h>

#include <tests/support/log_recorder.h>

#include "fakes.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using platform::runtime::block_on;
using platform::runtime::JoinHandle;
using vcam_core::VcamStatus;

namespace {

// One pump over a fed track, a recording sink and a clock the test sets.
struct PumpHarness {
    std::shared_ptr<fakes::SinkRecord> record = std::make_shared<fakes::SinkRecord>();
    // Pumps reach the recording sink only through this SinkMutex, shared by every pump of the
    // harness; the last test shows a throw inside it leaving it broken for them all.
    std::shared_ptr<vcam_core::SinkMutex> sink = std::make_shared<vcam_core::SinkMutex>(std::make_unique<fakes::RecordingSink>(record));
    // Only the sender is kept and read through borrow(); starting at Idle makes a pump's first
    // Streaming report visible as a change.
    vcam_core::StatusSender status_tx = platform::runtime::watch::channel(VcamStatus(VcamStatus::Idle {})).first;
    std::atomic<std::int64_t> now_ms { 0 };
    test_support::LogRecorder log { "vcam_core" };
    std::vector<std::pair<std::shared_ptr<fakes::VideoFeed>, JoinHandle>> pumps;

    // Starts a pump on a new track; the harness keeps it fed and joins it at the end.
    fakes::VideoFeed& start_pump()
    {
        auto feed = std::make_shared<fakes::VideoFeed>();
        // The pump's now is built from now_ms alone, so a test moves time by storing into now_ms,
        // never by sleeping.
        auto clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
        auto pump = platform::runtime::spawn(
            vcam_core::pump_frames(std::make_unique<fakes::VideoTrack>("TR_video", feed), sink, status_tx, clock), "frame pump");
        pumps.emplace_back(feed, std::move(pump));
        return *feed;
    }

    // Ends every pump's stream and waits for the pumps to end.
    void finish()
    {
        for (auto& [feed, pump] : pumps) {
            // Closing the queue makes the stream's next() yield nothing once drained, which ends
            // the pump; joining first would wait for a frame that never comes.
            feed->frames.close();
            block_on(pump.join());
        }
    }

    // Also runs when an ASSERT leaves the test early, so no pump is left running.
    ~PumpHarness() { finish(); }
};

}

TEST(FramePump, lets_through_at_most_one_frame_per_interval_measured_between_accepted_frames)
{
    struct Case {
        std::vector<int> frame_times_ms;
        std::vector<int> pushes_after_each;
        char const* why;
    };
    // First case: accepted at 0, 30 and 60, while 10, 20, 40 and 50 are under 25 ms past the last
    // accepted frame. Second case: 25 − 0 = 25 passes, 49 − 25 = 24 is dropped, 50 − 25 = 25
    // passes; timing from the last seen frame would drop 50 (50 − 49 = 1).
    Case const cases[] = {
        { { 0, 10, 20, 30, 40, 50, 60 }, { 1, 1, 1, 2, 2, 2, 3 }, "10 ms apart: every third passes" },
        { { 0, 25, 49, 50 }, { 1, 2, 2, 3 }, "exactly 25 ms after the last accepted frame passes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        PumpHarness harness;
        auto& feed = harness.start_pump();
        for (std::size_t i = 0; i < c.frame_times_ms.size(); ++i) {
            harness.now_ms = c.frame_times_ms[i];
            // The clock is set before delivery, and deliver waits until the pump let go of this
            // picture, so the count below cannot race the next frame.
            ASSERT_TRUE(feed.deliver(fakes::uniform_picture(1280, 720, 235, 128, 128)));
            ASSERT_TRUE(fakes::eventually([&] { return harness.record->count("push") == c.pushes_after_each[i]; }))
                << "after the frame at " << c.frame_times_ms[i] << " ms";
        }
        harness.finish();
        EXPECT_EQ(harness.record->count("push"), c.pushes_after_each.back());
    }
}

TEST(FramePump, reports_the_source_size_on_the_first_frame_and_on_every_change)
{
    PumpHarness harness;
    auto& feed = harness.start_pump();

    ASSERT_TRUE(feed.deliver(fakes::uniform_picture(640, 480, 235, 128, 128)));
    ASSERT_TRUE(fakes::eventually([&] { return harness.record->count("push") == 1; }));
    EXPECT_EQ(harness.status_tx.borrow(), (VcamStatus::Streaming { 640, 480 }));
    {
        std::lock_guard lock(harness.record->mutex);
        // The canvas is 1280x720 BGRA whatever the source: 1280 × 720 × 4 bytes, stride 1280 × 4 =
        // 5120.
        ASSERT_EQ(harness.record->last_frame.size(), 1280u * 720 * 4);
        EXPECT_EQ(harness.record->last_stride, 5120u);
        // 640x480 is placed 960 wide at x = 160, so pixel 0,0 lies in the bar: B, G, R zero and
        // alpha 0xFF.
        EXPECT_THAT(std::vector(harness.record->last_frame.begin(), harness.record->last_frame.begin() + 4), ElementsAre(0, 0, 0, 0xFF))
            << "a 4:3 picture leaves a black bar on the left";
    }

    harness.now_ms = 30;
    ASSERT_TRUE(feed.deliver(fakes::uniform_picture(640, 480, 235, 128, 128)));
    ASSERT_TRUE(fakes::eventually([&] { return harness.record->count("push") == 2; }));

    harness.now_ms = 60;
    ASSERT_TRUE(feed.deliver(fakes::uniform_picture(1280, 720, 235, 128, 128)));
    ASSERT_TRUE(fakes::eventually([&] { return harness.record->count("push") == 3; }));
    EXPECT_EQ(harness.status_tx.borrow(), (VcamStatus::Streaming { 1280, 720 }));
    {
        std::lock_guard lock(harness.record->mutex);
        auto const& frame = harness.record->last_frame;
        EXPECT_GT(frame[0], 240) << "the new picture fills the canvas, bars included";
        EXPECT_GT(frame[frame.size() - 4], 240);
    }

    // The stream ends: the pump ends without a word, the status stays.
    harness.finish();
    EXPECT_THAT(harness.log.lines(), ElementsAre("info vcam: persona video 640x480", "info vcam: persona video 1280x720"));
    EXPECT_EQ(harness.status_tx.borrow(), (VcamStatus::Streaming { 1280, 720 }));
    EXPECT_EQ(harness.record->count("idle"), 0);
}

TEST(FramePump, logs_output_failures_once_per_text_and_once_on_recovery)
{
    PumpHarness harness;
    // Frames 30 ms apart all pass, each taking the next result. Expected: the first success is
    // silent, A warns once though failing twice, B warns on the new text, the first success after
    // failure logs recovery and the second stays silent, and A warns again.
    harness.record->script = { platform::Result<> {}, platform::fail("A"), platform::fail("A"), platform::fail("B"), platform::fail("B"),
        platform::Result<> {}, platform::Result<> {}, platform::fail("A") };
    auto const frames = int(harness.record->script.size());
    auto& feed = harness.start_pump();
    for (int i = 0; i < frames; ++i) {
        harness.now_ms = i * 30;
        ASSERT_TRUE(feed.deliver(fakes::uniform_picture(1280, 720, 235, 128, 128)));
        ASSERT_TRUE(fakes::eventually([&] { return harness.record->count("push") == i + 1; }));
    }
    harness.finish();
    EXPECT_THAT(harness.log.lines(),
        ElementsAre("info vcam: persona video 1280x720", "warn vcam: camera output failing: A", "warn vcam: camera output failing: B",
            "info vcam: camera output recovered", "warn vcam: camera output failing: A"));
}

TEST(FramePump, a_sink_that_throws_breaks_the_mutex_and_later_frames_are_not_pushed)
{
    PumpHarness harness;
    // push_bgra records the call before throwing, so the throwing push still counts once.
    harness.record->throw_on_push = true;

    auto& first = harness.start_pump();
    ASSERT_TRUE(first.deliver(fakes::uniform_picture(1280, 720, 235, 128, 128)));
    ASSERT_TRUE(fakes::eventually([&] { return harness.pumps[0].second.is_finished(); })) << "the exception ends the pump";

    // A pump started later still letterboxes and reports, but never reaches the sink.
    auto& second = harness.start_pump();
    ASSERT_TRUE(second.deliver(fakes::uniform_picture(640, 480, 235, 128, 128)));
    harness.now_ms = 30;
    ASSERT_TRUE(second.deliver(fakes::uniform_picture(1920, 1080, 235, 128, 128)));
    ASSERT_TRUE(fakes::eventually([&] { return harness.status_tx.borrow() == VcamStatus::Streaming { 1920, 1080 }; }));
    harness.finish();

    EXPECT_EQ(harness.record->count("push"), 1);
    // with_sink on the broken mutex returns false without calling in, so idle stays at zero.
    EXPECT_FALSE(harness.sink->with_sink([](vcam_core::sink::FrameSink& output) { output.idle(); }));
    EXPECT_EQ(harness.record->count("idle"), 0);
    EXPECT_THAT(harness.log.lines(),
        ElementsAre("info vcam: persona video 1280x720", "info vcam: persona video 640x480", "info vcam: persona video 1920x1080"));
}
