// The desktop side and a publishing process: frames cross intact, and either
// side may die without holding the other up.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tests/support/timing.h>
#include <vcam_core/platform_sink.h>

#include "frames.h"
#include "private_rundir.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

// A helper process whose standard output is read line by line.
class Helper {
public:
    explicit Helper(char const* mode)
    {
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        char* argv[] = { const_cast<char*>(COREMEDIA_HELPER), const_cast<char*>(mode), nullptr };
        EXPECT_EQ(posix_spawn(&m_pid, COREMEDIA_HELPER, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        m_reader = std::thread([this, fd = pipe_fds[0]] { read_lines(fd); });
    }

    ~Helper()
    {
        kill();
        m_reader.join();
    }

    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // Waits for a line, after the first `from` lines, that `matches`; returns its index.
    std::optional<std::size_t> wait_for_line(std::function<bool(std::string const&)> matches, std::size_t from = 0, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock(m_mutex);
        std::optional<std::size_t> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < m_lines.size(); ++i) {
                if (matches(m_lines[i])) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    void read_lines(int fd)
    {
        std::FILE* stream = ::fdopen(fd, "r");
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, stream)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::move(line));
            m_changed.notify_all();
        }
        std::fclose(stream);
    }

    pid_t m_pid { -1 };
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

bool is(std::string const& line, std::string const& word) { return line.rfind(word, 0) == 0; }

struct ConsumedFrame {
    std::uint64_t number;
    std::uint64_t hash;
};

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

std::string push(vcam_core::sink::FrameSink& sink, std::uint64_t number)
{
    auto frame = make_frame(number);
    auto result = sink.push_bgra(frame, frame_row_bytes);
    return result ? "ok" : result.error().message();
}

}

TEST(CameraProcesses, every_frame_the_publisher_consumes_is_the_frame_pushed)
{
    PrivateRundir rundir;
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
        auto next = publisher.wait_for_line([](auto& l) { return is(l, "frame "); }, seen, 1s);
        if (!next)
            break;
        seen = *next + 1;
    }
    auto frames = consumed_frames(publisher.lines());
    ASSERT_FALSE(frames.empty());
    if (test_support::checks_timing("a third or more of the frames pushed every 3 ms consumed")) {
        ASSERT_GE(frames.size(), 100u) << "most frames should be consumed";
    }
    std::map<std::uint64_t, std::uint64_t> expected;
    std::uint64_t previous = 0;
    for (auto const& frame : frames) {
        SCOPED_TRACE(frame.number);
        ASSERT_LT(frame.number, 300u);
        EXPECT_TRUE(frame.number == 0 || frame.number > previous) << "frames arrive in order, once";
        previous = frame.number;
        auto made = make_frame(frame.number);
        EXPECT_EQ(frame.hash, frame_hash(made.data(), frame_row_bytes));
    }
    sink->idle();
    EXPECT_TRUE(publisher.wait_for_line([](auto& l) { return l == "stopped 1"; }));
}

TEST(CameraProcesses, a_publisher_that_dies_fails_the_push_and_the_sink_reopens_once_it_is_back)
{
    PrivateRundir rundir;
    auto first = std::make_unique<Helper>("publish");
    ASSERT_TRUE(first->wait_for_line([](auto& l) { return l == "ready"; }));
    auto sink = vcam_core::sink::platform_sink().value();
    ASSERT_EQ(push(*sink, 1), "ok");
    ASSERT_TRUE(first->wait_for_line([](auto& l) { return is(l, "frame 1 "); }));
    first.reset();

    std::string failure;
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (failure.empty() && std::chrono::steady_clock::now() < deadline) {
        if (auto result = push(*sink, 2); result != "ok")
            failure = result;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(failure, "camera extension rejected frame (code -3)");

    Helper second("publish");
    ASSERT_TRUE(second.wait_for_line([](auto& l) { return l == "ready"; }));
    bool reopened = false;
    auto const reopen_deadline = std::chrono::steady_clock::now() + 20s;
    std::uint64_t number = 100;
    while (!reopened && std::chrono::steady_clock::now() < reopen_deadline) {
        auto result = push(*sink, number++);
        EXPECT_TRUE(result == "ok" || result == "camera extension not available yet"
            || result == "Zelvora Camera is not installed or not approved yet")
            << result;
        reopened = second.wait_for_line([](auto& l) { return is(l, "frame "); }, 0, 50ms).has_value();
    }
    EXPECT_TRUE(reopened);
}

TEST(CameraProcesses, a_pushing_process_that_dies_leaves_the_publisher_serving)
{
    PrivateRundir rundir;
    Helper publisher("publish");
    ASSERT_TRUE(publisher.wait_for_line([](auto& l) { return l == "ready"; }));
    {
        Helper pusher("push");
        ASSERT_TRUE(pusher.wait_for_line([](auto& l) { return l == "pushing"; }));
        ASSERT_TRUE(publisher.wait_for_line([](auto& l) { return is(l, "frame 1000"); }));
    }
    // Its death stopped its stream.
    ASSERT_TRUE(publisher.wait_for_line([](auto& l) { return l == "stopped 1"; }));

    auto sink = vcam_core::sink::platform_sink().value();
    ASSERT_EQ(push(*sink, 5), "ok");
    auto line = publisher.wait_for_line([](auto& l) { return is(l, "frame 5 "); });
    ASSERT_TRUE(line);
    auto made = make_frame(5);
    EXPECT_EQ(publisher.lines()[*line], "frame 5 " + std::to_string(frame_hash(made.data(), frame_row_bytes)));
}
