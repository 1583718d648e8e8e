// The desktop side and a publishing process: frames cross intact, and either
// side may die without holding the other up.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <tests/support/timing.h>
#include <vcam_core/platform_sink.h>

#include <tests/support/child_process.h>
#include <tests/support/eventually.h>
#include <tests/support/temp_dir.h>

#include "frames.h"

using namespace std::chrono_literals;

namespace {

// A helper process ("publish" or "push") whose standard output the test reads.
class Helper : public test_support::ChildProcess {
public:
    // Runs COREMEDIA_HELPER with the mode as its only argument; ChildProcess keeps the helper's
    // output lines for wait_for_line and lines().
    explicit Helper(char const* mode)
        : ChildProcess({ .argv = { COREMEDIA_HELPER, mode } })
    {
    }
};

// Because rfind starts at position 0, it can match only at the start of the line: "frame 1 "
// matches "frame 1 77" but not "frame 10 77".
bool is(std::string const& line, std::string const& word) { return line.rfind(word, 0) == 0; }

struct ConsumedFrame {
    std::uint64_t number;
    std::uint64_t hash;
};

// Keeps only the lines that sscanf parses into two numbers; "ready", "started 1" and "stopped 1"
// are dropped, and the frames keep the order in which the publisher printed them.
std::vector<ConsumedFrame> consumed_frames(std::vector<std::string> const& lines)
{
    std::vector<ConsumedFrame> frames;
    for (auto const& line : lines) {
        unsigned long long number, hash;
        if (std::sscanf(line.c_str(), "frame %llu %llu", &number, &hash) == 2)
            frames.push_back({ number, hash });
    }
    return frames;
}

// Returns "ok" or the sink's own error text, so tests can compare against exact messages.
std::string push(vcam_core::sink::FrameSink& sink, std::uint64_t number)
{
    auto frame = make_frame(number);
    auto result = sink.push_bgra(frame, frame_row_bytes);
    return result ? "ok" : result.error().message();
}

}

TEST(CameraProcesses, every_frame_the_publisher_consumes_is_the_frame_pushed)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    Helper publisher("publish");
    ASSERT_TRUE(publisher.wait_for_line([](auto& l) { return l == "ready"; }));
    auto sink = vcam_core::sink::platform_sink().value();
    for (std::uint64_t number = 0; number < 300; ++number) {
        ASSERT_EQ(push(*sink, number), "ok") << "frame " << number;
        std::this_thread::sleep_for(3ms);
    }
    // Consumption ends when no new frame has come for a while.
    std::size_t seen = 0;
    for (;;) {
        // Each wait searches only after the last frame line matched; one second with no new frame
        // ends the loop.
        auto next = publisher.wait_for_line([](auto& l) { return is(l, "frame "); }, seen, 1s);
        if (!next)
            break;
        seen = *next + 1;
    }
    auto frames = consumed_frames(publisher.lines());
    ASSERT_FALSE(frames.empty());
    // The count is checked only when timing checks are enabled, because the sink drops frames
    // while the camera's queue is full.
    if (test_support::checks_timing("a third or more of the frames pushed every 3 ms consumed")) {
        ASSERT_GE(frames.size(), 100u) << "most frames should be consumed";
    }
    std::map<std::uint64_t, std::uint64_t> expected;
    std::uint64_t previous = 0;
    for (auto const& frame : frames) {
        SCOPED_TRACE(frame.number);
        ASSERT_LT(frame.number, 300u);
        // Each number after the first must exceed the previous one, so a repeated or reordered
        // frame fails.
        EXPECT_TRUE(frame.number == 0 || frame.number > previous) << "frames arrive in order, once";
        previous = frame.number;
        auto made = make_frame(frame.number);
        EXPECT_EQ(frame.hash, frame_hash(made.data(), frame_row_bytes));
    }
    // Idling the sink closes its stream, and the publisher reports its first stop.
    sink->idle();
    EXPECT_TRUE(publisher.wait_for_line([](auto& l) { return l == "stopped 1"; }));
}

TEST(CameraProcesses, a_publisher_that_dies_fails_the_push_and_the_sink_reopens_once_it_is_back)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    auto first = std::make_unique<Helper>("publish");
    ASSERT_TRUE(first->wait_for_line([](auto& l) { return l == "ready"; }));
    auto sink = vcam_core::sink::platform_sink().value();
    ASSERT_EQ(push(*sink, 1), "ok");
    ASSERT_TRUE(first->wait_for_line([](auto& l) { return is(l, "frame 1 "); }));
    // Resetting the pointer destroys the first publisher's Helper. A later push must then fail
    // with the message checked below.
    first.reset();

    std::string failure;
    test_support::eventually([&] { return (failure = push(*sink, 2)) != "ok"; });
    EXPECT_EQ(failure, "camera extension has gone");

    Helper second("publish");
    ASSERT_TRUE(second.wait_for_line([](auto& l) { return l == "ready"; }));
    // The numbering starts at 100 and rises with each attempt, so every push is a distinct frame.
    std::uint64_t number = 100;
    // While the second publisher comes up, a push may report any of the three accepted results.
    // The loop ends once that publisher prints a frame line within 50 ms of a push.
    EXPECT_TRUE(test_support::eventually([&] {
        auto result = push(*sink, number++);
        EXPECT_TRUE(result == "ok" || result == "camera extension not available yet"
            || result == "Zelvora Camera is not installed or not approved yet")
            << result;
        return second.wait_for_line([](auto& l) { return is(l, "frame "); }, 0, 50ms).has_value();
    }));
}

TEST(CameraProcesses, a_pushing_process_that_dies_leaves_the_publisher_serving)
{
    test_support::PrivateRundir rundir { "coremedia-test" };
    Helper publisher("publish");
    ASSERT_TRUE(publisher.wait_for_line([](auto& l) { return l == "ready"; }));
    {
        Helper pusher("push");
        ASSERT_TRUE(pusher.wait_for_line([](auto& l) { return l == "pushing"; }));
        // The push helper numbers its frames from 1000000 up, so the prefix "frame 1000" matches
        // its frames.
        ASSERT_TRUE(publisher.wait_for_line([](auto& l) { return is(l, "frame 1000"); }));
    }
    // Its death stopped its stream.
    ASSERT_TRUE(publisher.wait_for_line([](auto& l) { return l == "stopped 1"; }));

    // A fresh sink in this process must reach the same publisher after the other pusher's stream
    // has stopped.
    auto sink = vcam_core::sink::platform_sink().value();
    ASSERT_EQ(push(*sink, 5), "ok");
    auto line = publisher.wait_for_line([](auto& l) { return is(l, "frame 5 "); });
    ASSERT_TRUE(line);
    auto made = make_frame(5);
    // The line index from wait_for_line selects the exact line, which must carry frame 5's number
    // and hash.
    EXPECT_EQ(publisher.lines()[*line], "frame 5 " + std::to_string(frame_hash(made.data(), frame_row_bytes)));
}
