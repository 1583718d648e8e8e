/*
 * Unit tests for Vcam's status JSON and its session lifecycle: joining, persona video, letterboxed
 * frames and leaving. They also cover failed joins and closes, overlapping starts, stops during a
 * join and a throwing sink. VcamHarness wires one Vcam to a RecordingSink and to scripted_connect,
 * which holds each join until the test pushes an outcome into Joins. Sink calls, connect calls and
 * `vcam_core` log lines all land in one journal under the record's mutex, so tests can assert
 * their order across all three. The harness destructor stops the Vcam, then waits for every room
 * script it made to report released.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <future>

#include <nlohmann/json.hpp>

#include <vcam_core/vcam.h>

#include <tests/support/log_recorder.h>

#include "fakes.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using platform::runtime::block_on;
using platform::runtime::Task;
using vcam_core::Vcam;
using vcam_core::VcamStatus;

namespace {

// Joins as the test scripts them: every connect waits for the next outcome the
// test pushes. Calls are noted in the sink's journal, so they line up with sink
// calls and log lines.
struct Joins {
    // Shared with the sink, so "connect" entries interleave with sink calls in one sequence.
    std::shared_ptr<fakes::SinkRecord> journal;
    // Each scripted connect awaits the next outcome pushed here; until a test pushes one, that
    // join stays pending.
    fakes::Queue<platform::Result<platform::room::Connection>> outcomes;
    // Atomic because tests poll it from their own thread while connects run on the runtime.
    std::atomic<int> calls { 0 };
    std::mutex mutex;
    std::vector<std::string> requests;
};

// Takes its arguments by value so they live in the coroutine frame while it is suspended waiting
// for an outcome.
Task<platform::Result<platform::room::Connection>> scripted_connect(
    std::shared_ptr<Joins> joins, std::string url, std::string token, platform::room::RoomOptions options)
{
    {
        std::lock_guard lock(joins->mutex);
        joins->requests.push_back(fmt::format("{} {} auto_subscribe={}", url, token, options.auto_subscribe));
    }
    {
        std::lock_guard lock(joins->journal->mutex);
        joins->journal->calls.push_back("connect");
    }
    // Incremented after the journal entry, so a test that sees calls == N also finds the N-th
    // "connect" in the journal.
    ++joins->calls;
    // Suspending here is what lets a test observe Vcam in the Connecting state.
    auto outcome = co_await joins->outcomes.next();
    co_return std::move(*outcome);
}

// Outcome of one start running in the background; result is written before done is set, so a
// reader that sees done true can read result.
struct PendingStart {
    std::atomic<bool> done { false };
    std::optional<platform::Result<>> result;
    platform::runtime::JoinHandle task;
};

// One Vcam over a recording sink and scripted joins; log lines of `vcam_core`
// go into the sink's journal as "log <line>".
struct VcamHarness {
    // Members initialize in declaration order: record feeds joins, and joins feeds the connect
    // function, so this order must stay.
    std::shared_ptr<fakes::SinkRecord> record = std::make_shared<fakes::SinkRecord>();
    std::shared_ptr<Joins> joins = std::make_shared<Joins>(record);
    Vcam vcam { std::make_unique<fakes::RecordingSink>(record), [joins = joins](std::string url, std::string token, platform::room::RoomOptions options) {
                   return scripted_connect(joins, std::move(url), std::move(token), options);
               } };

    // Captures its own copy of the record pointer, so log lines land in the same journal as sink
    // calls, prefixed "log ".
    test_support::LogRecorder log { "vcam_core", [record = record](test_support::LogRecorder::Line const& line) {
                                       std::lock_guard lock(record->mutex);
                                       record->calls.push_back("log " + line.message);
                                   } };

    ~VcamHarness()
    {
        // Stops before the wait below so each room gets closed; the rooms vector is a member and
        // is destroyed only after this body.
        block_on(vcam.stop());
        // No room loop or pump outlives the test.
        fakes::eventually([&] { return std::ranges::all_of(rooms, [](auto const& room) { return room->released(); }); });
    }

    // Every script made here is tracked, so the destructor can wait for each to report released.
    std::shared_ptr<fakes::RoomScript> new_room()
    {
        rooms.push_back(std::make_shared<fakes::RoomScript>());
        return rooms.back();
    }
    std::vector<std::shared_ptr<fakes::RoomScript>> rooms;

    // Spawns start on the runtime and returns at once, so the test can drive the join while start
    // is pending.
    std::shared_ptr<PendingStart> begin_start(std::string url = "ws://127.0.0.1:7880", std::string token = "token")
    {
        auto pending = std::make_shared<PendingStart>();
        // The lambda captures nothing and takes everything as parameters: a coroutine copies its
        // parameters into its frame, while captures would die with the temporary closure. The Vcam
        // copy drives the same session, as the tests' checks through harness.vcam show.
        pending->task = platform::runtime::spawn([](Vcam vcam, std::string url, std::string token, std::shared_ptr<PendingStart> pending) -> Task<void> {
            pending->result = co_await vcam.start(std::move(url), std::move(token));
            pending->done = true;
        }(vcam, std::move(url), std::move(token), pending));
        return pending;
    }

    // Starts a session that joins a room of `script`.
    bool join(std::string room_name, std::shared_ptr<fakes::RoomScript> script)
    {
        auto pending = begin_start();
        joins->outcomes.push(fakes::connection(std::move(room_name), std::move(script)));
        // True only if start finished and succeeded; result is read only after done has been seen
        // true.
        return fakes::eventually([&] { return pending->done.load(); }) && pending->result->has_value();
    }

    // Returns a copy taken under the lock, so callers can inspect it while Vcam keeps writing.
    std::vector<std::string> journal()
    {
        std::lock_guard lock(record->mutex);
        return record->calls;
    }
    std::vector<std::string> log_lines()
    {
        std::vector<std::string> lines;
        // Keeps only log entries and strips the four-character "log " prefix.
        for (auto const& entry : journal())
            if (entry.starts_with("log "))
                lines.push_back(entry.substr(4));
        return lines;
    }
    void clear_journal()
    {
        std::lock_guard lock(record->mutex);
        record->calls.clear();
    }
};

// ordered_json keeps keys in insertion order, which is what puts "state" first in the expected
// strings.
std::string json(VcamStatus const& status) { return nlohmann::ordered_json(status).dump(); }

}

TEST(VcamStatus, is_written_as_compact_json_with_the_state_first)
{
    EXPECT_EQ(json(VcamStatus::Idle {}), R"({"state":"idle"})");
    EXPECT_EQ(json(VcamStatus::Connecting {}), R"({"state":"connecting"})");
    EXPECT_EQ(json(VcamStatus::WaitingForPersona {}), R"({"state":"waiting_for_persona"})");
    EXPECT_EQ(json(VcamStatus::Streaming { 1920, 1080 }), R"({"state":"streaming","source_width":1920,"source_height":1080})");
    // An empty message is still written as a key.
    EXPECT_EQ(json(VcamStatus::Error { "" }), R"({"state":"error","message":""})");
    // Quotes inside the message come out escaped as \".
    EXPECT_EQ(json(VcamStatus::Error { "could not join the room: \"x\"" }), R"({"state":"error","message":"could not join the room: \"x\""})");
}

TEST(Vcam, a_session_joins_streams_letterboxed_persona_frames_and_leaves)
{
    VcamHarness harness;
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Idle {});

    auto pending = harness.begin_start("ws://127.0.0.1:7880", "secret");
    // Waiting on the connect count rather than on start observes Connecting while the join is
    // still held.
    ASSERT_TRUE(fakes::eventually([&] { return harness.joins->calls == 1; }));
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Connecting {});
    EXPECT_THAT(harness.joins->requests, ElementsAre("ws://127.0.0.1:7880 secret auto_subscribe=true"));

    auto script = harness.new_room();
    auto video = script->new_feed();
    harness.joins->outcomes.push(fakes::connection("demo-room", script));
    ASSERT_TRUE(fakes::eventually([&] { return pending->done.load(); }));
    EXPECT_TRUE(pending->result->has_value());
    // Joined, but no persona track has been subscribed yet.
    EXPECT_EQ(harness.vcam.status(), VcamStatus::WaitingForPersona {});

    script->events.push(fakes::video_subscribed("TR_P", fakes::persona_metadata, video));
    ASSERT_TRUE(fakes::eventually([&] {
        // Delivering inside the polled predicate repeats the frame on each check, so a frame sent
        // before the pump listens is not the only one.
        video->deliver(fakes::uniform_picture(640, 480, 235, 128, 128));
        return harness.record->count("push") > 0;
    }));
    EXPECT_EQ(harness.vcam.status(), (VcamStatus::Streaming { 640, 480 }));
    {
        std::lock_guard lock(harness.record->mutex);
        auto const& frame = harness.record->last_frame;
        // The output is 1280x720 at 4 bytes per pixel: 1280 × 720 × 4 = 3,686,400 bytes.
        ASSERT_EQ(frame.size(), 1280u * 720 * 4);
        // Pixel (x, y) starts at byte (y × 1280 + x) × 4; for example, (160, 0) starts at byte
        // 640.
        auto const pixel = [&](std::size_t x, std::size_t y) { return std::vector(frame.begin() + (y * 1280 + x) * 4, frame.begin() + (y * 1280 + x) * 4 + 4); };
        // Fitting 640x480 into 1280x720 scales by 720 / 480 = 1.5 to 960x720, leaving (1280 − 960)
        // / 2 = 160 bar columns per side: x 0..159 and 1120..1279 are bars, and 160..1119 is
        // picture.
        EXPECT_THAT(pixel(159, 360), ElementsAre(0, 0, 0, 0xFF)) << "left bar";
        EXPECT_THAT(pixel(1120, 0), ElementsAre(0, 0, 0, 0xFF)) << "right bar";
        EXPECT_GT(pixel(160, 0)[0], 240) << "the white picture starts at x = 160";
        EXPECT_GT(pixel(1119, 719)[2], 240);
    }

    block_on(harness.vcam.stop());
    EXPECT_EQ(script->closes, 1);
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Idle {});
    // Checked through eventually, because the pump ends on its own after the room closes.
    EXPECT_TRUE(fakes::eventually([&] { return video->streams_released == 1; })) << "closing the room ends the pump";
    auto journal = harness.journal();
    // The sink's last call is idle, made after the leave.
    EXPECT_EQ(journal.back(), "idle");
    EXPECT_THAT(harness.log_lines(),
        ElementsAre("vcam: joined room demo-room", "vcam: persona video subscribed (TR_P)", "vcam: persona video 640x480", "vcam: left room"));
}

TEST(Vcam, a_failed_room_close_is_logged_and_the_session_still_ends)
{
    VcamHarness harness;
    auto pending = harness.begin_start();
    auto script = harness.new_room();
    // Makes the room's close fail with this message; stop must still end in Idle.
    script->close_error = "signalling socket gone";
    harness.joins->outcomes.push(fakes::connection("demo-room", script));
    ASSERT_TRUE(fakes::eventually([&] { return pending->done.load(); }));

    block_on(harness.vcam.stop());
    EXPECT_EQ(script->closes, 1);
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Idle {});
    EXPECT_THAT(harness.log_lines(),
        ElementsAre("vcam: joined room demo-room", "vcam: closing the room failed: signalling socket gone", "vcam: left room"));
}

TEST(Vcam, a_failed_join_reports_the_error_and_leaves_no_session)
{
    VcamHarness harness;
    auto pending = harness.begin_start();
    harness.joins->outcomes.push(platform::fail("engine says no"));
    ASSERT_TRUE(fakes::eventually([&] { return pending->done.load(); }));
    ASSERT_FALSE(pending->result->has_value());
    EXPECT_EQ(pending->result->error().message(), "could not join the room: engine says no");
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Error { "could not join the room: engine says no" });

    block_on(harness.vcam.stop());
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Idle {});
    // The first idle comes from start before it connects and the second from stop; a failed join
    // leaves no room to close.
    EXPECT_THAT(harness.journal(), ElementsAre("idle", "connect", "idle")) << "no room to leave, nothing logged";
}

TEST(Vcam, start_while_running_leaves_the_room_before_joining_again)
{
    VcamHarness harness;
    auto first = harness.new_room();
    ASSERT_TRUE(harness.join("first", first));
    // Cleared so the journal below shows only what the second start did.
    harness.clear_journal();

    auto pending = harness.begin_start();
    ASSERT_TRUE(fakes::eventually([&] { return harness.joins->calls == 2; }));
    // The second start leaves the first room and idles the sink before it connects again.
    EXPECT_THAT(harness.journal(), ElementsAre("log vcam: left room", "idle", "connect"));
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Connecting {});

    auto second = harness.new_room();
    harness.joins->outcomes.push(fakes::connection("second", second));
    ASSERT_TRUE(fakes::eventually([&] { return pending->done.load(); }));
    EXPECT_EQ(second->closes, 0);
}

TEST(Vcam, stop_without_a_session_idles_the_sink_and_wakes_every_receiver)
{
    VcamHarness harness;
    auto receiver = harness.vcam.subscribe_status();
    std::atomic<bool> woken { false };
    auto waiter = platform::runtime::spawn([](vcam_core::StatusReceiver& receiver, std::atomic<bool>& woken) -> Task<void> {
        auto changed = co_await receiver.changed();
        if (changed)
            woken = true;
    }(receiver, woken));

    block_on(harness.vcam.stop());
    EXPECT_TRUE(fakes::eventually([&] { return woken.load(); })) << "the value did not change, the write still wakes";
    EXPECT_EQ(receiver.borrow(), VcamStatus::Idle {});
    EXPECT_THAT(harness.journal(), ElementsAre("idle"));
}

TEST(Vcam, overlapping_starts_leave_exactly_one_session)
{
    VcamHarness harness;
    auto a = harness.begin_start();
    auto b = harness.begin_start();
    // Both connects are pending before either outcome is pushed, so the two starts overlap.
    ASSERT_TRUE(fakes::eventually([&] { return harness.joins->calls == 2; }));

    auto first = harness.new_room();
    harness.joins->outcomes.push(fakes::connection("first", first));
    // Which start takes the first outcome is not fixed, so either may finish first.
    ASSERT_TRUE(fakes::eventually([&] { return a->done || b->done; }));
    auto second = harness.new_room();
    harness.joins->outcomes.push(fakes::connection("second", second));
    ASSERT_TRUE(fakes::eventually([&] { return a->done && b->done; }));

    EXPECT_TRUE(a->result->has_value());
    EXPECT_TRUE(b->result->has_value());
    EXPECT_EQ(first->closes, 1) << "the later store leaves the room stored before it";
    EXPECT_EQ(second->closes, 0);
    EXPECT_EQ(harness.vcam.status(), VcamStatus::WaitingForPersona {});

    block_on(harness.vcam.stop());
    EXPECT_EQ(second->closes, 1);
    EXPECT_EQ(first->closes, 1);
}

TEST(Vcam, a_stop_during_a_join_does_not_wait_for_it_and_the_joined_session_stays)
{
    VcamHarness harness;
    auto pending = harness.begin_start();
    ASSERT_TRUE(fakes::eventually([&] { return harness.joins->calls == 1; }));

    // stop returns while the join is still held waiting for its outcome.
    block_on(harness.vcam.stop());
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Idle {});

    auto script = harness.new_room();
    harness.joins->outcomes.push(fakes::connection("late", script));
    ASSERT_TRUE(fakes::eventually([&] { return pending->done.load(); }));
    // The join that finished after the stop is kept as the session.
    EXPECT_EQ(harness.vcam.status(), VcamStatus::WaitingForPersona {});

    block_on(harness.vcam.stop());
    EXPECT_EQ(script->closes, 1);
}

TEST(Vcam, once_the_sink_mutex_is_broken_stop_skips_idle_and_still_writes_idle)
{
    VcamHarness harness;
    // Makes the sink's idle throw; this first stop passes that exception on.
    harness.record->throw_on_idle = true;
    EXPECT_THROW(block_on(harness.vcam.stop()), std::runtime_error);

    auto script = harness.new_room();
    ASSERT_TRUE(harness.join("room", script));
    // This stop does not call idle on the sink again, yet status becomes Idle and the room still
    // closes.
    block_on(harness.vcam.stop());
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Idle {});
    EXPECT_EQ(script->closes, 1);
    EXPECT_EQ(harness.record->count("idle"), 1) << "only the call that threw";
}

// The later of two overlapping starts leaves the earlier one's room before it
// writes its own status, so the earlier pump can add nothing after it.
TEST(Vcam, an_overtaken_session_ends_before_the_winner_writes_its_status)
{
    VcamHarness harness;
    auto a = harness.begin_start();
    auto b = harness.begin_start();
    ASSERT_TRUE(fakes::eventually([&] { return harness.joins->calls == 2; }));

    auto first = harness.new_room();
    auto feed = first->new_feed();
    first->events.push(fakes::video_subscribed("TR_first", fakes::persona_metadata, feed));
    harness.joins->outcomes.push(fakes::connection("first", first));
    // Queued before the connection is handed over, so the persona feed is there as soon as the
    // first session runs.
    ASSERT_TRUE(feed->deliver(fakes::uniform_picture(64, 48, 81, 90, 240)));
    ASSERT_TRUE(fakes::eventually([&] { return harness.vcam.status() == VcamStatus::Streaming { 64, 48 }; }));
    ASSERT_TRUE(fakes::eventually([&] { return a->done || b->done; })) << "the first session stored";

    // Subscribed before the second outcome, so it sees the status the winner writes.
    auto receiver = harness.vcam.subscribe_status();
    harness.clear_journal();
    harness.joins->outcomes.push(fakes::connection("second", harness.new_room()));
    ASSERT_TRUE(fakes::eventually([&] { return a->done && b->done; }));

    // The overtaken room is left and the sink idled before the winner logs its join.
    EXPECT_THAT(harness.journal(), ElementsAre("log vcam: left room", "idle", "log vcam: joined room second"));
    EXPECT_EQ(first->closes, 1);
    EXPECT_TRUE(fakes::eventually([&] { return first->streams_released(); })) << "the first pump ended";
    EXPECT_EQ(receiver.borrow(), VcamStatus::WaitingForPersona {});
}

// stop holds the session's record through the whole leave; status and new
// receivers do not wait for it.
TEST(Vcam, status_answers_while_stop_waits_for_a_slow_leave)
{
    VcamHarness harness;
    auto script = harness.new_room();
    // The room's close waits on this gate until the test pushes to it, which holds stop inside the
    // leave.
    script->close_gate = std::make_shared<fakes::Queue<bool>>();
    ASSERT_TRUE(harness.join("slow", script));

    std::atomic<bool> stopped { false };
    auto stopping = platform::runtime::spawn([](Vcam vcam, std::atomic<bool>& stopped) -> Task<void> {
        co_await vcam.stop();
        stopped = true;
    }(harness.vcam, stopped));
    // close has been called, so stop is now held inside it.
    ASSERT_TRUE(fakes::eventually([&] { return script->closes == 1; }));

    // Runs on another thread with a bounded wait, so a status call that blocks on the leave shows
    // up as a failed assertion.
    auto answer = std::async(std::launch::async, [&] {
        auto receiver = harness.vcam.subscribe_status();
        return json(harness.vcam.status()) + " " + json(receiver.borrow());
    });
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "status waited for the leave";
    EXPECT_EQ(answer.get(), R"({"state":"waiting_for_persona"} {"state":"waiting_for_persona"})");
    EXPECT_FALSE(stopped);

    // Opens the gate, so close and with it stop can finish.
    script->close_gate->push(true);
    ASSERT_TRUE(fakes::eventually([&] { return stopped.load(); }));
    EXPECT_EQ(harness.vcam.status(), VcamStatus::Idle {});
}
