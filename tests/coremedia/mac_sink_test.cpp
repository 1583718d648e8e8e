/*
 * Tests the macOS sink against a fake bridge and a manual clock, then runs the platform sink over
 * the real bridge against a scripted device. The fake bridge's open, push and close lambdas count
 * calls and answer with codes set by each test. The manual clock drives the two-second gate
 * between open attempts, so every timing case is traced exactly. MacSink takes both by value at
 * construction, so each fixture must create them before the sink.
 */
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/coremedia/testing.h>
#include <platform/log/log.h>
#include <vcam_core/device_contract.h>
#include <vcam_core/platform_sink.h>
#include <tests/support/log_recorder.h>
#include <tests/support/temp_dir.h>
#include <vcam_core/sink/testing.h>

#include "frames.h"

using vcam_core::sink::macos::Bridge;
using vcam_core::sink::macos::MacSink;
using namespace std::chrono_literals;

namespace {

// A bridge that answers as told and counts what it was asked.
struct FakeBridge {
    // Written back through the open call's code argument; any value other than QLVC_OPEN_OK also
    // makes open return nullptr.
    int open_code { QLVC_OPEN_OK };
    // Runs inside open after the count, so a test can move the clock between the open's start and
    // its return.
    std::function<void()> during_open; // a slow open moves the clock here
    std::vector<int> push_results; // front first; empty: 0
    // The counters only grow, so tests read them as totals since the bridge was made.
    int opens { 0 };
    int pushes { 0 };
    int closes { 0 };
    std::string opened_uid;
    // A non-null address that is only compared, never read, so the push and close lambdas can
    // check that the sink passes back exactly what open returned.
    QlvcSink* handle { reinterpret_cast<QlvcSink*>(&handle_storage) };
    int handle_storage { 0 };

    // Each lambda captures this, so the FakeBridge must outlive every MacSink built from the
    // returned Bridge.
    Bridge bridge()
    {
        return {
            [this](char const* uid, std::int32_t width, std::int32_t height, int* code) -> QlvcSink* {
                ++opens;
                if (during_open)
                    during_open();
                opened_uid = uid;
                // These checks run inside the sink's own call, so a wrong size or an unreset code
                // fails the test that caused it.
                EXPECT_EQ(width, 1280);
                EXPECT_EQ(height, 720);
                EXPECT_EQ(*code, 0);
                *code = open_code;
                return open_code == QLVC_OPEN_OK ? handle : nullptr;
            },
            [this](QlvcSink* sink, std::uint8_t const*, std::size_t stride) {
                EXPECT_EQ(sink, handle);
                EXPECT_EQ(stride, 5120u);
                ++pushes;
                // With no scripted result, every push reports 0, which the sink treats as
                // enqueued.
                if (push_results.empty())
                    return 0;
                int result = push_results.front();
                push_results.erase(push_results.begin());
                return result;
            },
            [this](QlvcSink* sink) {
                EXPECT_EQ(sink, handle);
                ++closes;
            },
        };
    }
};

struct ManualClock {
    // The start lies 1000 s past the epoch, so every time the tests reach stays well clear of the
    // zero time_point.
    std::chrono::steady_clock::time_point now { std::chrono::steady_clock::time_point {} + 1000s };
    vcam_core::sink::macos::Clock clock()
    {
        // Captures this, so the sink reads whatever now holds at the moment it asks, including
        // changes made during an open.
        return [this] { return now; };
    }
};

class MacSinkTest : public ::testing::Test {
protected:
    // Turns the push result into a single string so that success and each error message compare
    // with one EXPECT_EQ.
    std::string push()
    {
        auto result = sink.push_bgra(frame, frame_row_bytes);
        return result ? "ok" : result.error().message();
    }

    // Declared before sink so both exist when sink is built and are still alive when its
    // destructor closes the handle.
    FakeBridge fake;
    ManualClock time;
    MacSink sink { time.clock(), fake.bridge() };
    // A zero-filled frame of exactly height rows of 5120 bytes, the smallest size push_bgra
    // accepts.
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(frame_row_bytes * frame_height);
};

}

TEST_F(MacSinkTest, first_push_opens_at_once_and_logs_it)
{
    test_support::LogRecorder log("vcam_core::sink::macos");
    // The second push finds the sink already open, so open runs once while both frames are pushed.
    EXPECT_EQ(push(), "ok");
    EXPECT_EQ(push(), "ok");
    EXPECT_EQ(fake.opens, 1);
    EXPECT_EQ(fake.opened_uid, vcam_core::DEVICE_UID);
    EXPECT_EQ(fake.pushes, 2);
    EXPECT_EQ(log.lines(), std::vector<std::string> { "info vcam: macOS camera extension sink open" });
}

TEST_F(MacSinkTest, a_missing_extension_is_looked_up_again_only_after_two_seconds)
{
    // Open fails at t=1000 s; pushes at 1001 s and 1001.999 s fall inside the gate and never call
    // open; at exactly 1002 s open is tried again, so the gate opens at two seconds, not after.
    fake.open_code = QLVC_OPEN_NO_DEVICE;
    EXPECT_EQ(push(), "Zelvora Camera is not installed or not approved yet");
    time.now += 1s;
    EXPECT_EQ(push(), "camera extension not available yet");
    time.now += 999ms;
    EXPECT_EQ(push(), "camera extension not available yet");
    EXPECT_EQ(fake.opens, 1);
    time.now += 1ms;
    EXPECT_EQ(push(), "Zelvora Camera is not installed or not approved yet");
    EXPECT_EQ(fake.opens, 2);
    // Failed opens never reach push, so the one push counted is the one after the successful open.
    fake.open_code = QLVC_OPEN_OK;
    time.now += 2s;
    EXPECT_EQ(push(), "ok");
    EXPECT_EQ(fake.pushes, 1);
}

// The gate counts from when an open began: an open that takes 1.5 s and fails
// allows the next one half a second after it returned.
TEST_F(MacSinkTest, the_gate_counts_from_the_start_of_a_slow_open)
{
    // Open starts at 1000 s and returns at 1001.5 s; 1001.999 s is still gated, and 1002 s, two
    // seconds after the start, opens again.
    fake.open_code = QLVC_OPEN_NO_DEVICE;
    fake.during_open = [this] { time.now += 1500ms; };
    EXPECT_EQ(push(), "Zelvora Camera is not installed or not approved yet");
    time.now += 499ms;
    EXPECT_EQ(push(), "camera extension not available yet");
    time.now += 1ms;
    EXPECT_EQ(push(), "Zelvora Camera is not installed or not approved yet");
    EXPECT_EQ(fake.opens, 2);
}

TEST_F(MacSinkTest, other_open_codes_are_reported_with_their_number)
{
    for (int code : { 2, 3, 4 }) {
        SCOPED_TRACE(code);
        fake.open_code = code;
        // Moving the clock two seconds before each push keeps the gate from answering instead of
        // the open.
        time.now += 2s;
        EXPECT_EQ(push(), "could not open the camera extension (code " + std::to_string(code) + ")");
    }
    EXPECT_EQ(fake.pushes, 0);
}

TEST_F(MacSinkTest, push_results_keep_the_sink_open_or_close_it)
{
    struct Case {
        int result;
        char const* expected;
        bool closed;
        char const* why;
    };
    Case const cases[] = {
        { 0, "ok", false, "enqueued" },
        { 1, "ok", false, "a full queue drops the frame silently" },
        { -1, "camera extension rejected frame (code -1)", true, "no pixel buffer" },
        { -2, "camera extension rejected frame (code -2)", true, "no sample buffer" },
        { -3, "camera extension has gone", true, "the extension went away: nothing was rejected" },
    };
    // Each case builds its own bridge, clock and sink, which hide the fixture's members, so counts
    // start at zero per case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        FakeBridge fake;
        ManualClock time;
        MacSink sink(time.clock(), fake.bridge());
        fake.push_results = { c.result };
        auto result = sink.push_bgra(frame, frame_row_bytes);
        EXPECT_EQ(result ? std::string("ok") : result.error().message(), c.expected);
        // Results 0 and 1 keep the handle; -1, -2 and -3 close it, -3 with a message of its own.
        EXPECT_EQ(fake.closes, c.closed ? 1 : 0);
        // Two seconds after the open, a closed sink opens again on the next push.
        time.now += 2s;
        EXPECT_TRUE(sink.push_bgra(frame, frame_row_bytes));
        // The second push opens again only in the closed cases, and either way reaches push,
        // giving two pushes.
        EXPECT_EQ(fake.opens, c.closed ? 2 : 1);
        EXPECT_EQ(fake.pushes, 2);
    }
}

TEST_F(MacSinkTest, a_rejected_frame_closes_and_the_next_push_reopens_when_the_gate_allows)
{
    // Opens at 1000 s; the rejection at 1001 s closes the sink but the gate still counts from that
    // open, so 1002 s is the first time a reopen is tried.
    EXPECT_EQ(push(), "ok");
    fake.push_results = { -2 };
    time.now += 1s;
    EXPECT_EQ(push(), "camera extension rejected frame (code -2)");
    EXPECT_EQ(fake.closes, 1);
    // Opened 1 s ago: the gate still holds.
    EXPECT_EQ(push(), "camera extension not available yet");
    time.now += 1s;
    EXPECT_EQ(push(), "ok");
    EXPECT_EQ(fake.opens, 2);
}

TEST_F(MacSinkTest, idle_closes_once_and_a_restart_waits_for_the_gate)
{
    // Idle with nothing open closes nothing; after an open, repeated idles close once.
    sink.idle();
    EXPECT_EQ(fake.closes, 0);
    EXPECT_EQ(push(), "ok");
    sink.idle();
    sink.idle();
    EXPECT_EQ(fake.closes, 1);
    // The gate counts from the open at 1000 s, not from the idle, so 1001.5 s is held and 1002 s
    // reopens.
    time.now += 1500ms;
    EXPECT_EQ(push(), "camera extension not available yet");
    time.now += 500ms;
    EXPECT_EQ(push(), "ok");
    EXPECT_EQ(fake.opens, 2);
}

TEST(MacSinkLifetime, destruction_closes_an_open_sink)
{
    FakeBridge fake;
    ManualClock time;
    std::vector<std::uint8_t> frame(frame_row_bytes * frame_height);
    {
        // Leaving this scope destroys the sink while open, which must call close once.
        MacSink sink(time.clock(), fake.bridge());
        EXPECT_TRUE(sink.push_bgra(frame, frame_row_bytes));
    }
    EXPECT_EQ(fake.closes, 1);
    {
        // A sink that never opened must not call close, so the total stays at 1.
        MacSink closed(time.clock(), fake.bridge());
    }
    EXPECT_EQ(fake.closes, 1);
}

TEST(MacSinkDeath, a_frame_shorter_than_its_rows_stops_the_process)
{
    FakeBridge fake;
    ManualClock time;
    MacSink sink(time.clock(), fake.bridge());
    // One byte short of height rows of 5120 bytes; EXPECT_DEATH runs the push in a child process
    // and matches the message it dies with.
    std::vector<std::uint8_t> short_frame(frame_row_bytes * frame_height - 1);
    EXPECT_DEATH((void)sink.push_bgra(short_frame, frame_row_bytes), "too small");
}

// The real bridge under the platform's sink, against a published device.
TEST(PlatformSink, frames_reach_the_device_and_idle_stops_its_stream)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    // Of the two scripted streams only stream 1 reads direction 0, so the bridge starts that one
    // and the test consumes from it.
    auto device = platform::coremedia::testing::ScriptedDevice::publish(
        { vcam_core::DEVICE_UID, { { 1 }, { 0 } } });
    ASSERT_TRUE(device);
    auto sink = vcam_core::sink::platform_sink();
    ASSERT_TRUE(sink);
    for (std::uint64_t number = 0; number < 5; ++number) {
        auto frame = make_frame(number);
        ASSERT_TRUE((*sink)->push_bgra(frame, frame_row_bytes));
        auto sample = (*device)->consume(1, 10s);
        ASSERT_TRUE(sample) << sample.error().message();
        auto const& image = *sample->image_buffer();
        auto const* pixels = reinterpret_cast<std::uint8_t const*>(image.base_address());
        // The hash takes each buffer's own row stride, so a destination with padded rows still
        // compares equal to the source frame.
        EXPECT_EQ(frame_hash(pixels, image.bytes_per_row()), frame_hash(frame.data(), frame_row_bytes));
    }
    // Five frames started the stream once; idle then stops it, and the stop is counted at once
    // when idle returns.
    EXPECT_EQ((*device)->start_count(1), 1);
    (*sink)->idle();
    EXPECT_EQ((*device)->stop_count(1), 1);
}
