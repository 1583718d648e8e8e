// The real extension process, read by camera-view as any video application
// would read it, and fed by a helper process playing the desktop side.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cairo.h>

#include <camera-extension/CameraProvider.h>
#include <tests/support/child_process.h>
#include <tests/support/eventually.h>
#include <tests/support/temp_dir.h>
#include <tests/support/timing.h>

#include "camera_view_output.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One bound for every wait below on a process line, an exit, a frame or the log; each such wait
// ends as soon as its condition holds.
constexpr auto generous = 20s;
// One tick at 30 fps in nanoseconds: 1e9 / 30 = 33,333,333.3, truncated. Time stamp gaps,
// latencies and staleness are all measured against it.
constexpr std::int64_t tick_ns = 33'333'333;

using Process = test_support::ChildProcess;
using namespace camera_view_output;

// One line of the pusher's output: the host time it gives in its host_ns field and the picture's
// hash. The hash is later matched against the hash the viewer prints for each frame.
struct Push {
    std::int64_t host_ns;
    std::string hash;
};

// Each test gets its own temporary folder and its own extension. Every child gets the same
// environment, so all of them share one run directory and one log file.
class CameraEndToEnd : public testing::Test {
protected:
    // The run directory and the log file both live under the temporary folder, so nothing leaks
    // between tests. The extension is started before any viewer or pusher.
    void SetUp() override
    {
        m_environment = { "PLATFORM_RUNDIR=" + (m_dir.path() / "run").string(), "QUILLANE_UNIFIED_LOG_FILE=" + log_path().string() };
        // Held in an optional so that TearDown can end it explicitly, ahead of the rest of the
        // fixture.
        m_extension.emplace(test_support::ChildOptions {
            .argv = { QUILLANE_CAMERA_EXTENSION }, .environment = m_environment, .stderr_file = m_dir.path() / "extension.stderr" });
    }

    void TearDown() override
    {
        // The extension's Process goes before its stderr and the log are read below.
        m_extension.reset();
        // The folder goes with the test; what its processes said stays in the test's output.
        if (HasFailure()) {
            // Files a test never produced fail to open and are skipped by the check below.
            for (auto const& file : { "extension.stderr", "camera-view.stderr", "sink-pusher.stderr", "unified.log" }) {
                std::ifstream text(m_dir.path() / file);
                if (text)
                    std::fprintf(stderr, "--- %s\n%s\n", file, std::string(std::istreambuf_iterator<char>(text), {}).c_str());
            }
        }
    }

    // Every viewer in a test writes to the same stderr file.
    std::unique_ptr<Process> viewer(std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), QUILLANE_CAMERA_VIEW);
        return std::make_unique<Process>(test_support::ChildOptions {
            .argv = std::move(arguments), .environment = m_environment, .stderr_file = m_dir.path() / "camera-view.stderr" });
    }
    std::unique_ptr<Process> opened_viewer()
    {
        // The viewer is given 20 s to find the device. The check is an EXPECT, not an ASSERT, so
        // the process is returned even when the line never came.
        auto process = viewer({ "--print-frames", "--wait", "20" });
        EXPECT_TRUE(process->expect("opened \"Zelvora Camera\" stream \"Zelvora Camera\"", generous));
        return process;
    }
    // stdin is kept open so a test can write "stop" to the pusher. std::to_string(10.0) passes
    // "10.000000" as the rate.
    std::unique_ptr<Process> pusher(double fps)
    {
        auto process = std::make_unique<Process>(test_support::ChildOptions { .argv = { QUILLANE_SINK_PUSHER, "--fps", std::to_string(fps) },
            .environment = m_environment, .stderr_file = m_dir.path() / "sink-pusher.stderr", .with_stdin = true });
        EXPECT_TRUE(process->expect("opened", generous));
        return process;
    }

    // Frames read by each call are appended to `frames`, so successive calls build up one history
    // of the viewer.
    std::optional<Frame> frame_where(Process& view, std::vector<Frame>& frames, auto predicate, Clock::duration within = generous)
    {
        return camera_view_output::frame_where(view, frames, predicate, within);
    }

    // Keeps only the extension's info lines for the camera subsystem, with everything up to the
    // message stripped. For example, a line ending in "<extension> info: sink started" that
    // carries that subsystem tag yields "sink started".
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::ifstream file(log_path());
        for (std::string line; std::getline(file, line);) {
            auto const at = line.find("<extension> info: ");
            if (at != std::string::npos && line.find("io.quillane.desktop.camera[") != std::string::npos)
                lines.push_back(line.substr(at + std::strlen("<extension> info: ")));
        }
        return lines;
    }

    // The log's lines once `complete` holds for them (lines are written on the extension's queue, after its answer).
    std::vector<std::string> log_lines_when(auto complete) const
    {
        std::vector<std::string> lines;
        // The whole file is re-read on each attempt. `lines` keeps the last read, so on timeout
        // the caller's EXPECT shows what was there.
        test_support::eventually([&] { return complete(lines = log_lines()); }, generous);
        return lines;
    }

    std::filesystem::path log_path() const { return m_dir.path() / "unified.log"; }

    // Declared before the environment and the extension, so the folder is built first and removed
    // last.
    test_support::TempDir m_dir { "quillane-camera-e2e" };
    std::vector<std::string> m_environment;
    std::optional<Process> m_extension;
};

}

TEST_F(CameraEndToEnd, a_video_application_sees_the_camera_and_gets_the_placeholder_at_30_fps)
{
    std::optional<std::string> listed;
    // The extension may not have published its device yet, so a fresh listing is run until the
    // line shows up. Each run gets 5 s to print it.
    for (auto const deadline = Clock::now() + generous; !listed && Clock::now() < deadline;) {
        auto list = viewer({ "--list" });
        listed = list->expect("device 5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E", 5s);
        // Each listing is reaped before the next one starts.
        list->wait(generous);
    }
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, "device 5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E \"Zelvora Camera\"");

    auto const png = m_dir.path() / "frame.png";
    // Runs for 3 s, printing every frame, and saves frame 2 as a PNG.
    auto view = viewer({ "--seconds", "3", "--print-frames", "--png", png.string(), "--png-frame", "2" });
    std::vector<Frame> frames;
    std::optional<std::string> summary;
    // Reads until the viewer's output ends.
    while (auto line = view->next_line(generous)) {
        if (line->starts_with("frame "))
            frames.push_back(frame_of(*line));
        if (line->starts_with("summary "))
            summary = line;
    }
    ASSERT_EQ(view->wait(generous), 0);
    ASSERT_TRUE(summary);
    // 3 s at 30 fps is about 90 frames; 30 is a loose floor.
    ASSERT_GE(frames.size(), 30u) << *summary;
    for (auto const& frame : frames)
        ASSERT_TRUE(is_placeholder(frame)) << frame.hash;

    // The extension's ticks, as time-stamped: 1/30 s apart.
    std::vector<std::int64_t> intervals;
    for (std::size_t i = 1; i < frames.size(); ++i)
        intervals.push_back(frames[i].pts - frames[i - 1].pts);
    // Puts the median at size/2 without a full sort. The median is checked rather than the mean,
    // so one late frame cannot skew it.
    std::nth_element(intervals.begin(), intervals.begin() + std::ptrdiff_t(intervals.size() / 2), intervals.end());
    if (test_support::checks_timing("median tick interval and frame rate")) {
        EXPECT_NEAR(double(intervals[intervals.size() / 2]), double(tick_ns), 1e6) << *summary;
        double const seconds = double(frames.back().pts - frames.front().pts) / 1e9;
        // The rate is (frames − 1) over the span between the first and last pts. For example, 90
        // frames over 2.967 s give 30.0.
        EXPECT_NEAR(double(frames.size() - 1) / seconds, 30.0, 3.0) << *summary;
    }

    // What the application saved is the picture, right side up.
    auto* surface = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    // PNG rows run top down in a 720-row picture, so y_from_bottom 0 reads row 719. Cairo's ARGB32
    // is a native-endian word, so on a little-endian host the bytes are B, G, R, A, and p[2] is
    // red.
    auto pixel = [&](int x, int y_from_bottom) {
        auto const* data = cairo_image_surface_get_data(surface);
        auto const* p = data + std::size_t(720 - 1 - y_from_bottom) * std::size_t(cairo_image_surface_get_stride(surface)) + std::size_t(x) * 4;
        return std::array<int, 3> { p[2], p[1], p[0] };
    };
    EXPECT_EQ(pixel(640, 430), (std::array<int, 3> { 245, 61, 92 })) << "the dot's pink";
    EXPECT_EQ(pixel(0, 0), (std::array<int, 3> { 7, 8, 9 })) << "the dark background";
    // A copy is kept outside the temporary folder, which is removed with the test.
    std::filesystem::create_directories(QUILLANE_ARTIFACTS_DIR);
    cairo_surface_write_to_png(surface, (std::filesystem::path(QUILLANE_ARTIFACTS_DIR) / "camera-view-placeholder.png").c_str());
    cairo_surface_destroy(surface);

    // The listing and the 3 s viewer are both done by now, but the log may still lag behind their
    // answers.
    auto const lines = log_lines_when([](auto const& lines) { return lines.size() >= 2; });
    EXPECT_EQ(lines, (std::vector<std::string> { "source started", "source stopped" })) << "the listing starts no stream";
}

TEST_F(CameraEndToEnd, pushed_frames_reach_the_viewer_unchanged_at_the_next_tick)
{
    auto view = opened_viewer();
    // 10 fps is slower than the 30 ticks per second, so each picture should be live for about
    // three ticks.
    auto push = pusher(10);
    std::vector<Push> pushes;
    // 25 pushes take about 2.5 s.
    for (int i = 0; i < 25; ++i) {
        auto line = push->expect("pushed ", generous);
        ASSERT_TRUE(line);
        pushes.push_back({ std::stoll(field(*line, "host_ns")), field(*line, "hash") });
    }
    std::vector<Frame> frames;
    // Reads until the last push is shown. `frames` then holds every frame since the viewer opened.
    ASSERT_TRUE(frame_where(*view, frames, [&](Frame const& f) { return f.hash == pushes.back().hash; }));

    // try_emplace leaves an existing entry alone, so repeats of a picture at later ticks keep its
    // first pts.
    std::map<std::string, std::int64_t> first_seen;
    for (auto const& frame : frames)
        first_seen.try_emplace(frame.hash, frame.pts);
    std::vector<std::int64_t> latencies;
    for (auto const& pushed : pushes) {
        auto const seen = first_seen.find(pushed.hash);
        ASSERT_NE(seen, first_seen.end()) << "every picture pushed at 10 fps is shown, byte for byte";
        // The pts and host_ns are compared directly, as readings of one host clock.
        EXPECT_GT(seen->second, pushed.host_ns) << "sent at a tick after the push";
        // For example, a push at host time T first shown at pts T + 20 ms gives a latency of
        // 20,000,000 ns.
        latencies.push_back(seen->second - pushed.host_ns);
    }
    std::sort(latencies.begin(), latencies.end());
    std::string all;
    for (auto latency : latencies)
        all += std::to_string(latency / 1000) + " ";
    // One tick at most, plus the hop from the pushing process to the clock queue.
    if (test_support::checks_timing("median and worst push-to-viewer latency")) {
        // The median must be under 43.3 ms, and the worst under about 333 ms.
        EXPECT_LT(latencies[latencies.size() / 2], tick_ns + 10'000'000) << "latencies in us: " << all;
        EXPECT_LT(latencies.back(), 10 * tick_ns) << "latencies in us: " << all;
    }
    // Printed even when the timing checks are off.
    std::printf("push-to-tick latencies in us: %s\n", all.c_str());

    for (auto const& frame : frames) {
        bool const known = is_placeholder(frame) || first_seen.contains(frame.hash);
        EXPECT_TRUE(known) << "only the placeholder and pushed pictures are shown";
    }
}

TEST_F(CameraEndToEnd, stopping_the_input_stream_gives_the_placeholder_at_the_next_tick)
{
    auto view = opened_viewer();
    auto push = pusher(30);
    std::vector<Frame> frames;
    // Waits until pushed pictures are flowing, before the stop.
    ASSERT_TRUE(frame_where(*view, frames, [](Frame const& f) { return !is_placeholder(f); }));

    push->write("stop\n");
    auto stopped = push->expect("stopped ", generous);
    ASSERT_TRUE(stopped);
    auto const stopped_at = std::stoll(field(*stopped, "host_ns"));

    std::vector<Frame> after;
    // Reads on until 10 ticks, about 333 ms, past the stop.
    ASSERT_TRUE(frame_where(*view, after, [&](Frame const& f) { return f.pts > stopped_at + 10 * tick_ns; }));
    int pushed_after_stop = 0;
    bool placeholder_seen = false;
    for (auto const& frame : after) {
        // Frames stamped at or before the stop may still be pushed ones.
        if (frame.pts <= stopped_at)
            continue;
        if (is_placeholder(frame))
            placeholder_seen = true;
        else
            ++pushed_after_stop;
        // A pushed picture coming after a placeholder fails here.
        EXPECT_TRUE(is_placeholder(frame) || !placeholder_seen) << "once the placeholder, always the placeholder";
    }
    EXPECT_LE(pushed_after_stop, 1) << "at most the tick that ran as the stop came";
    EXPECT_TRUE(placeholder_seen);
    // "sink stopped" can reach the log after the viewer has already seen the placeholder.
    auto const lines = log_lines_when([](auto const& lines) { return std::ranges::count(lines, "sink stopped") > 0; });
    EXPECT_EQ(lines, (std::vector<std::string> { "source started", "sink started", "sink stopped" }));
}

TEST_F(CameraEndToEnd, a_stalled_feed_gives_the_placeholder_after_one_second_and_a_new_frame_ends_it)
{
    auto view = opened_viewer();
    auto push = pusher(30);
    std::vector<Frame> frames;
    ASSERT_TRUE(frame_where(*view, frames, [](Frame const& f) { return !is_placeholder(f); }));

    // The pushing process stops without closing its stream.
    push->signal(SIGSTOP);
    std::map<std::string, std::int64_t> pushed_at;
    // Drains what was written before the stop. The loop ends after 300 ms without a line, and each
    // hash keeps its latest host time.
    while (auto line = push->next_line(300ms))
        pushed_at[field(*line, "hash")] = std::stoll(field(*line, "host_ns"));

    std::vector<Frame> after;
    // The first placeholder read after the stop.
    auto const placeholder = frame_where(*view, after, is_placeholder);
    ASSERT_TRUE(placeholder);
    // Scanning backwards from the end finds the last fresh picture read, the one shown until the
    // placeholder.
    auto const last_fresh = std::find_if(after.rbegin(), after.rend(), [](Frame const& f) { return !is_placeholder(f); });
    ASSERT_NE(last_fresh, after.rend());
    auto const pushed = pushed_at.find(last_fresh->hash);
    ASSERT_NE(pushed, pushed_at.end()) << last_fresh->hash;
    // For example, a picture pushed at t, with the placeholder at t + 1.02 s, gives 1.02. The 5 ms
    // slack allows for rounding to the tick.
    double const stale_after = double(placeholder->pts - pushed->second) / 1e9;
    EXPECT_GE(stale_after, 1.0 - 0.005) << "the last frame is shown until it is 1 s old";
    if (test_support::checks_timing("placeholder within 1.5 s of the last frame, the frame resent at every tick until then")) {
        EXPECT_LT(stale_after, 1.5);
        // Counted over both vectors, since the repeats began before the stop. One second at 30
        // ticks is about 30, so 15 allows for half.
        auto const repeats = std::ranges::count(frames, last_fresh->hash, &Frame::hash) + std::ranges::count(after, last_fresh->hash, &Frame::hash);
        EXPECT_GE(repeats, 15) << "resent at every tick meanwhile";
    }

    push->signal(SIGCONT);
    std::vector<Frame> resumed;
    // Resuming lets the pusher's next picture through.
    EXPECT_TRUE(frame_where(*view, resumed, [](Frame const& f) { return !is_placeholder(f); })) << "a new frame is fresh again";
}

TEST_F(CameraEndToEnd, a_killed_feeding_process_gives_the_placeholder_within_a_second)
{
    auto view = opened_viewer();
    auto push = pusher(30);
    std::vector<Frame> frames;
    ASSERT_TRUE(frame_where(*view, frames, [](Frame const& f) { return !is_placeholder(f); }));

    // Taken before the kill, so any placeholder stamped after it counts.
    auto const killed_at = host_now_ns();
    push->signal(SIGKILL);
    // Reaps the killed pusher.
    push->wait(generous);

    std::vector<Frame> after;
    auto const placeholder = frame_where(*view, after, [&](Frame const& f) { return f.pts > killed_at && is_placeholder(f); });
    ASSERT_TRUE(placeholder);
    if (test_support::checks_timing("placeholder within a second of the kill")) {
        EXPECT_LT(placeholder->pts - killed_at, 1'000'000'000);
    }
    // Reads 10 more ticks past the placeholder. The result is ignored, because the loop below
    // checks whatever arrived.
    frame_where(*view, after, [&](Frame const& f) { return f.pts > placeholder->pts + 10 * tick_ns; });
    for (auto const& frame : after) {
        if (frame.pts > placeholder->pts) {
            EXPECT_TRUE(is_placeholder(frame));
        }
    }
    auto const lines = log_lines_when([](auto const& lines) { return std::ranges::count(lines, "sink stopped") > 0; });
    EXPECT_EQ(lines, (std::vector<std::string> { "source started", "sink started", "sink stopped" })) << "the gone client's stream counts as stopped";
}

TEST_F(CameraEndToEnd, two_viewers_receive_the_same_ticks_and_the_output_runs_until_both_stop)
{
    // Both viewers are open before anything is pushed.
    auto first = opened_viewer();
    auto second = opened_viewer();
    auto push = pusher(10);
    auto const pushed = push->expect("pushed ", generous);
    ASSERT_TRUE(pushed);
    auto const hash = field(*pushed, "hash");

    std::vector<Frame> first_frames, second_frames;
    ASSERT_TRUE(frame_where(*first, first_frames, [&](Frame const& f) { return f.hash == hash; }));
    ASSERT_TRUE(frame_where(*second, second_frames, [&](Frame const& f) { return f.hash == hash; }));
    // Both read on for a while; every tick in the common stretch reaches both.
    auto const until = std::max(first_frames.back().pts, second_frames.back().pts) + 30 * tick_ns;
    ASSERT_TRUE(frame_where(*first, first_frames, [&](Frame const& f) { return f.pts >= until; }));
    ASSERT_TRUE(frame_where(*second, second_frames, [&](Frame const& f) { return f.pts >= until; }));
    // Sets drop repeated pts, so a tick read twice counts once.
    std::set<std::int64_t> first_ticks, second_ticks;
    // The later first pts, so the stretch starts where both viewers are reading.
    auto const from = std::max(first_frames.front().pts, second_frames.front().pts);
    for (auto const& f : first_frames)
        if (f.pts >= from && f.pts <= until)
            first_ticks.insert(f.pts);
    for (auto const& f : second_frames)
        if (f.pts >= from && f.pts <= until)
            second_ticks.insert(f.pts);
    // A viewer that falls behind loses ticks, which the sanitizers' slowdown brings about.
    if (test_support::checks_timing("every tick of the common stretch reaches both viewers")) {
        EXPECT_GE(first_ticks.size(), 30u);
        // Equal sets of pts mean both viewers got the same ticks.
        EXPECT_EQ(first_ticks, second_ticks);
    } else {
        EXPECT_FALSE(first_ticks.empty());
        EXPECT_FALSE(second_ticks.empty());
    }

    // One viewer leaves; the other still gets frames.
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(generous), 0);
    // Taken after the first viewer has exited.
    auto const left_at = host_now_ns();
    std::vector<Frame> later;
    // The second viewer must still get frames 10 ticks after the first one left.
    EXPECT_TRUE(frame_where(*second, later, [&](Frame const& f) { return f.pts > left_at + 10 * tick_ns; }));
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(generous), 0);

    // Waits for the stop after the second viewer leaves.
    auto const lines = log_lines_when([](auto const& lines) { return std::ranges::count(lines, "source stopped") > 0; });
    std::vector<std::string> output_lines;
    // Sink lines are dropped, so only the output's start and stop are compared.
    std::ranges::copy_if(lines, std::back_inserter(output_lines), [](auto const& l) { return l.starts_with("source "); });
    EXPECT_EQ(output_lines, (std::vector<std::string> { "source started", "source stopped" })) << "one start for the first viewer, one stop after the last";
}
