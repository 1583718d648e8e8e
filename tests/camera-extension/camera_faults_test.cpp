// The camera road under faults, with the real processes: the extension,
// camera-view reading it, sink-pusher feeding it through the desktop side's
// frame sink, and camera-client misbehaving on its input stream. One row per
// fault: what is done to the road, and what must still hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <camera-extension/CameraProvider.h>
#include <tests/support/child_process.h>
#include <tests/support/eventually.h>
#include <tests/support/temp_dir.h>
#include <tests/support/timing.h>

#include "camera_view_output.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "Within 1 s", with room for a loaded machine: the waits this catches took
// 10 s or never ended.
constexpr auto within_a_second = 2500ms;
// Waits for what must come; they only run out when a test is failing.
constexpr auto generous = 20s;

using Child = test_support::ChildProcess;
using namespace camera_view_output;

// Run time of every thread of a process, from the scheduler's own account.
std::chrono::nanoseconds cpu_time(pid_t pid)
{
    std::int64_t total = 0;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::int64_t run_ns = 0;
        if (schedstat >> run_ns)
            total += run_ns;
    }
    return std::chrono::nanoseconds(total);
}

// Whether every thread of a process is stopped: a SIGSTOP takes hold of
// each thread on its own, some time after kill() returned.
bool all_threads_stopped(pid_t pid)
{
    std::size_t threads = 0;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the command name, which may hold spaces and parentheses.
        auto const end_of_name = line.rfind(')');
        if (end_of_name == std::string::npos || end_of_name + 2 >= line.size() || line[end_of_name + 2] != 'T')
            return false;
        ++threads;
    }
    return !error && threads > 0;
}

std::size_t open_fds(pid_t pid)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error); !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Resident memory of a process, in bytes: all of it, or (`field` "RssShmem:") its shared memory.
std::size_t resident_bytes(pid_t pid, std::string_view field = "VmRSS:")
{
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
}

// The pixel buffers a process has mapped, by the inode of each mapping.
std::vector<std::string> pixel_buffer_mappings(pid_t pid)
{
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    std::vector<std::string> inodes;
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("memfd:pixel-buffer") == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string range, mode, offset, device, inode;
        fields >> range >> mode >> offset >> device >> inode;
        inodes.push_back(inode);
    }
    return inodes;
}

// A bare connection to the extension's socket, as any local process can make
// one; nothing is said on it.
struct RawConnection {
    int fd { -1 };
    bool connected { false };
    explicit RawConnection(std::filesystem::path const& socket)
        : fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_un address { };
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd); }
    RawConnection(RawConnection const&) = delete;
    RawConnection& operator=(RawConnection const&) = delete;

    // What the other side said before it closed the connection, once it has; nothing while it is open.
    std::optional<std::string> farewell(Clock::duration within)
    {
        std::string said;
        for (auto const deadline = Clock::now() + within; Clock::now() < deadline;) {
            pollfd readable { fd, POLLIN, 0 };
            if (::poll(&readable, 1, 20) <= 0)
                continue;
            char chunk[512];
            auto const got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got == 0)
                return said;
            if (got > 0)
                said.append(chunk, std::size_t(got));
        }
        return std::nullopt;
    }
};

class CameraFaults;

struct Fault {
    char const* name;
    void (*inject_and_check)(CameraFaults&);

    friend void PrintTo(Fault const& fault, std::ostream* out) { *out << fault.name; }
};

class CameraFaults : public testing::TestWithParam<Fault> {
public:
    void SetUp() override
    {
        m_environment = { "PLATFORM_RUNDIR=" + (m_dir.path() / "run").string(), "QUILLANE_UNIFIED_LOG_FILE=" + (m_dir.path() / "unified.log").string() };
        m_extension = extension();
        ASSERT_TRUE(eventually([&] { return socket_path().has_value(); })) << "the extension publishes its device";
    }

    void TearDown() override
    {
        m_extension.reset();
        // The folder goes with the test; what its processes said stays in the test's output.
        if (HasFailure()) {
            for (auto const& file : { "extension.stderr", "camera-view.stderr", "sink-pusher.stderr", "camera-client.stderr", "unified.log" })
                std::fprintf(stderr, "--- %s\n%s\n", file, text_of(file).c_str());
        }
    }

    std::unique_ptr<Child> extension() { return child({ QUILLANE_CAMERA_EXTENSION }, "extension.stderr"); }
    std::unique_ptr<Child> viewer(std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), QUILLANE_CAMERA_VIEW);
        return child(arguments, "camera-view.stderr");
    }
    std::unique_ptr<Child> opened_viewer()
    {
        auto process = viewer({ "--print-frames", "--wait", "20" });
        EXPECT_TRUE(process->expect("opened \"Zelvora Camera\"", generous));
        return process;
    }
    std::unique_ptr<Child> pusher(std::vector<std::string> arguments, bool wait_for_open = true)
    {
        arguments.insert(arguments.begin(), QUILLANE_SINK_PUSHER);
        auto process = child(arguments, "sink-pusher.stderr", true);
        if (wait_for_open) {
            EXPECT_TRUE(process->expect("opened", generous));
        }
        return process;
    }
    std::unique_ptr<Child> client(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), QUILLANE_CAMERA_CLIENT);
        auto process = child(arguments, "camera-client.stderr", true);
        EXPECT_TRUE(process->expect("opened", generous));
        return process;
    }

    // The device lines of `camera-view --list`, and how long it took.
    std::pair<std::vector<std::string>, Clock::duration> list()
    {
        auto const started = Clock::now();
        auto process = viewer({ "--list" });
        std::vector<std::string> devices;
        while (auto line = process->expect("device ", generous))
            devices.push_back(*line);
        process->wait(generous);
        return { devices, Clock::now() - started };
    }

    static std::optional<Frame> frame_where(Child& view, std::vector<Frame>& frames, std::function<bool(Frame const&)> predicate, Clock::duration within = generous)
    {
        return camera_view_output::frame_where(view, frames, predicate, within);
    }
    // The frames a viewer gets over the next `span` (of its own time stamps).
    static std::vector<Frame> frames_for(Child& view, std::chrono::nanoseconds span)
    {
        std::vector<Frame> frames;
        auto const until = host_now_ns() + span.count();
        frame_where(view, frames, [&](Frame const& f) { return f.pts >= until; });
        std::erase_if(frames, [&](Frame const& f) { return f.pts >= until; });
        return frames;
    }

    std::optional<std::filesystem::path> socket_path() const
    {
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator(m_dir.path() / "run" / "coremedia", error)) {
            if (entry.path().extension() == ".sock")
                return entry.path();
        }
        return std::nullopt;
    }

    std::string text_of(std::string const& name) const
    {
        std::ifstream file(m_dir.path() / name);
        return { std::istreambuf_iterator<char>(file), {} };
    }
    std::size_t count_in(std::string const& name, std::string_view text) const
    {
        std::size_t count = 0;
        auto const all = text_of(name);
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    static bool eventually(std::function<bool()> done) { return test_support::eventually(done, generous); }

    std::unique_ptr<Child> m_extension;

private:
    std::unique_ptr<Child> child(std::vector<std::string> argv, char const* stderr_name, bool with_stdin = false)
    {
        return std::make_unique<Child>(
            test_support::ChildOptions { .argv = std::move(argv), .environment = m_environment, .stderr_file = m_dir.path() / stderr_name, .with_stdin = with_stdin });
    }

    test_support::TempDir m_dir { "quillane-camera-faults" };
    std::vector<std::string> m_environment;
};

// The extension stops answering (SIGSTOP), its backlog full: nothing on the
// client side waits on it for long, and camera-view ends at a signal.
void extension_stopped(CameraFaults& road)
{
    auto feeding = road.pusher({ "--fps", "30" });
    auto watching = road.opened_viewer();
    std::vector<Frame> frames;
    ASSERT_TRUE(CameraFaults::frame_where(*watching, frames, [](Frame const& f) { return !is_placeholder(f); }));

    // Starting a process takes its own time on a loaded machine: the listing's wait is what it takes beyond this.
    auto const answered = road.list();
    ASSERT_EQ(answered.first.size(), 1u);

    road.m_extension->signal(SIGSTOP);
    // Until then it still accepts, and the backlog never fills.
    ASSERT_TRUE(CameraFaults::eventually([&] { return all_threads_stopped(road.m_extension->pid()); })) << "the extension stopped";
    std::vector<std::unique_ptr<RawConnection>> backlog;
    while (backlog.size() < 256 && (backlog.empty() || backlog.back()->connected))
        backlog.push_back(std::make_unique<RawConnection>(*road.socket_path()));
    ASSERT_FALSE(backlog.back()->connected) << "the extension's backlog is full";

    auto const [devices, took] = road.list();
    EXPECT_TRUE(devices.empty()) << (devices.empty() ? "" : devices.front());
    if (test_support::checks_timing("how long listing takes")) {
        EXPECT_LT(took, answered.second + within_a_second);
    }

    // A frame pump whose sink is not open yet tries to open it, and keeps its pace meanwhile.
    auto opening = road.pusher({ "--fps", "10", "--no-wait" }, false);
    auto const failed = opening->expect("failed ");
    ASSERT_TRUE(failed);
    if (test_support::checks_timing("how long an open attempt takes")) {
        EXPECT_LT(std::chrono::microseconds(std::stoll(field(*failed, "took_us"))), within_a_second) << *failed;
    }
    EXPECT_TRUE(failed->ends_with("Zelvora Camera is not installed or not approved yet")) << *failed;
    std::vector<std::int64_t> attempts;
    while (attempts.size() < 25) {
        auto line = opening->expect("pushed ");
        ASSERT_TRUE(line);
        attempts.push_back(std::stoll(field(*line, "host_ns")));
    }
    std::int64_t longest_gap = 0;
    for (std::size_t i = 1; i < attempts.size(); ++i)
        longest_gap = std::max(longest_gap, attempts[i] - attempts[i - 1]);
    if (test_support::checks_timing("the pump's pace while its sink cannot open")) {
        EXPECT_LT(std::chrono::nanoseconds(longest_gap), within_a_second);
    }

    // The open sink's pushes go on at their pace too: the queue stays full, and a full queue drops the frame.
    while (feeding->next_line(0s)) { }
    auto const before = host_now_ns();
    std::optional<std::string> pushed;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(pushed = feeding->expect("pushed "));
    if (test_support::checks_timing("the open sink's pace")) {
        EXPECT_LT(std::chrono::nanoseconds(std::stoll(field(*pushed, "host_ns")) - before), 1s + within_a_second);
    }

    // camera-view ends promptly at a signal, whatever it waits for.
    struct Waiting {
        char const* what;
        std::unique_ptr<Child> view;
        int signal;
        int status;
    };
    Waiting waiting[] = {
        { "looking for the device, SIGTERM", road.viewer({ "--wait", "60" }), SIGTERM, 128 + SIGTERM },
        { "looking for the device, SIGINT", road.viewer({ "--wait", "60" }), SIGINT, 128 + SIGINT },
        { "reading frames, SIGINT", std::move(watching), SIGINT, 0 },
    };
    ::usleep(300'000);
    for (auto& w : waiting) {
        SCOPED_TRACE(w.what);
        auto const signalled = Clock::now();
        w.view->signal(w.signal);
        EXPECT_EQ(w.view->wait(generous), w.status);
        if (test_support::checks_timing("how soon camera-view ends at a signal")) {
            EXPECT_LT(Clock::now() - signalled, within_a_second);
        }
    }

    road.m_extension->signal(SIGCONT);
    backlog.clear();
    EXPECT_TRUE(CameraFaults::eventually([&] { return road.list().first.size() == 1; })) << "the camera is back once the extension runs again";
}

// The extension reaches its descriptor limit with clients waiting to be
// accepted: it does not spin, says so once, and serves the viewer it has.
void extension_at_its_descriptor_limit(CameraFaults& road)
{
    auto watching = road.opened_viewer();
    auto const pid = road.m_extension->pid();
    std::chrono::nanoseconds const window = 2s;
    auto const cpu_before = cpu_time(pid);
    auto const frames_before = CameraFaults::frames_for(*watching, window).size();
    auto const cpu_healthy = cpu_time(pid) - cpu_before;

    rlimit roomy { };
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &roomy), 0);
    rlimit const limit { open_fds(pid) + 2, roomy.rlim_max };
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 6; ++i)
        waiting.push_back(std::make_unique<RawConnection>(*road.socket_path()));
    ASSERT_TRUE(CameraFaults::eventually([&] { return open_fds(pid) >= limit.rlim_cur; })) << "the extension is at its limit";

    auto const cpu_start = cpu_time(pid);
    auto const frames_during = CameraFaults::frames_for(*watching, window).size();
    auto const cpu_at_limit = cpu_time(pid) - cpu_start;
    // A spinning service takes every cycle it can get; a healthy one about what it took before.
    EXPECT_LT(cpu_at_limit, 4 * cpu_healthy + window / 20) << "before " << cpu_healthy.count() << " ns, at the limit " << cpu_at_limit.count() << " ns";
    EXPECT_GE(frames_during, frames_before * 3 / 4) << "the viewer's frames, before: " << frames_before;
    EXPECT_TRUE(CameraFaults::eventually([&] { return road.count_in("extension.stderr", "cannot accept new clients") > 0; }));
    EXPECT_EQ(road.count_in("extension.stderr", "cannot accept new clients"), 1u) << "said once";

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &roomy, nullptr), 0);
    waiting.clear();
    EXPECT_TRUE(CameraFaults::eventually([&] { return road.list().first.size() == 1; })) << "new clients are accepted again";
}

// One client sends ever new pixel buffers, and opens connection after
// connection: both are refused beyond a bound, and everyone else is served.
void a_client_floods_buffers_and_connections(CameraFaults& road)
{
    auto watching = road.opened_viewer();
    auto const pid = road.m_extension->pid();
    auto const fds_before = open_fds(pid);

    auto flooding = road.client({ "flood", "60" });
    std::vector<int> refused_buffers;
    std::optional<std::string> done;
    while (!done) {
        auto line = flooding->next_line(generous);
        ASSERT_TRUE(line) << "the flood ends";
        if (line->starts_with("refused "))
            refused_buffers.push_back(std::stoi(line->substr(8)));
        if (line->starts_with("done "))
            done = line;
    }
    ASSERT_FALSE(refused_buffers.empty()) << "buffers beyond the bound are refused";
    EXPECT_GE(refused_buffers.front(), 16) << "a few are taken";
    EXPECT_LT(open_fds(pid), fds_before + 30) << "the extension holds a bounded number of the client's buffers";

    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < 20; ++i)
        connections.push_back(std::make_unique<RawConnection>(*road.socket_path()));
    std::size_t refused = 0;
    for (auto& connection : connections) {
        if (auto said = connection->farewell(200ms)) {
            ++refused;
            EXPECT_NE(said->find("connections"), std::string::npos) << "the refusal says why: " << *said;
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, connections.size()) << "a few connections of one process are served";

    auto const served = CameraFaults::frames_for(*watching, 1s).size();
    EXPECT_GT(served, 15u) << "the viewer is served meanwhile";
    auto feeding = road.pusher({ "--fps", "10", "--tint", "0x40" });
    auto const pushed = feeding->expect("pushed ");
    ASSERT_TRUE(pushed);
    std::vector<Frame> frames;
    EXPECT_TRUE(CameraFaults::frame_where(*watching, frames, [&](Frame const& f) { return f.hash == field(*pushed, "hash"); }))
        << "a well-behaved sink client is served";
}

// One client enqueues on the input stream as fast as the socket takes it,
// never minding the queue's capacity: the extension holds no more than its
// queue, and a viewer's frames keep their pace meanwhile.
void a_client_floods_enqueues(CameraFaults& road)
{
    auto watching = road.opened_viewer();
    auto const pid = road.m_extension->pid();
    std::chrono::nanoseconds const window = 2s;
    auto const frames_before = CameraFaults::frames_for(*watching, window).size();
    auto const memory_before = resident_bytes(pid);

    auto flooding = road.client({ "enqueue-flood", "2500" });
    auto const frames_during = CameraFaults::frames_for(*watching, window).size();
    auto const done = flooding->expect("done ", generous);
    ASSERT_TRUE(done) << "the flood ends";
    auto const memory_after = resident_bytes(pid);
    EXPECT_GT(std::stoull(field(*done, "sent")), 1'000u) << "the flood went far past the queue";
#ifdef QUILLANE_SANITIZED_BUILD
    // ASan's quarantine holds freed memory back, so there any churn grows the resident set.
    std::printf("not checked under the sanitizers: the extension's memory (%zu bytes before, %zu after)\n", memory_before, memory_after);
#else
    // Unbounded, each queued sample costs about a hundred bytes: a flood of this length grows the extension by tens of MB.
    EXPECT_LT(memory_after, memory_before + 8 * 1024 * 1024) << "before " << memory_before << " bytes, after " << memory_after;
#endif
    // The flood, the extension and the viewer share the cores; under the
    // sanitizers on two of them the viewer's pace halves.
    if (test_support::checks_timing("the viewer's pace during the flood"))
        EXPECT_GE(frames_during, frames_before * 3 / 4) << "the viewer's frames, before: " << frames_before;
    else
        EXPECT_GT(frames_during, 0u) << "the viewer is served during the flood";
}

// A second extension started on the same runtime directory refuses, and
// applications still see the camera once.
void a_second_extension_on_the_same_directory(CameraFaults& road)
{
    auto second = road.extension();
    auto const status = second->wait(generous);
    ASSERT_TRUE(status) << "the second extension ends by itself";
    EXPECT_NE(*status, 0);
    EXPECT_LT(*status, 128) << "it exits, it does not crash";
    EXPECT_NE(road.text_of("extension.stderr").find("already publishes its devices in"), std::string::npos) << road.text_of("extension.stderr");
    EXPECT_EQ(road.list().first, (std::vector<std::string> { "device 5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E \"Zelvora Camera\"" }));
}

// The sink client that started first dies after a newer one has started the
// input stream: the newer one's frames keep reaching the viewer.
void an_older_sink_client_dies_after_a_newer_one_started(CameraFaults& road)
{
    auto watching = road.opened_viewer();
    auto older = road.pusher({ "--fps", "30", "--tint", "0x10" });
    auto newer = road.pusher({ "--fps", "30", "--tint", "0x20" });
    // The pictures the newer client has pushed since `since` (host time).
    std::set<std::string> newer_pictures;
    std::int64_t since = 0;
    auto read_newer = [&] {
        while (auto line = newer->next_line(10ms)) {
            if (line->starts_with("pushed ") && std::stoll(field(*line, "host_ns")) > since)
                newer_pictures.insert(field(*line, "hash"));
        }
    };
    std::vector<Frame> frames;
    ASSERT_TRUE(CameraFaults::frame_where(*watching, frames, [&](Frame const& f) {
        read_newer();
        return newer_pictures.contains(f.hash);
    })) << "the newer client feeds the camera";

    older->signal(SIGKILL);
    older->wait(generous);
    // Past what was in flight as it died, and past the freshness of the last frame then.
    since = host_now_ns() + 1'500'000'000;
    newer_pictures.clear();
    EXPECT_TRUE(CameraFaults::frame_where(*watching, frames, [&](Frame const& f) {
        read_newer();
        return newer_pictures.contains(f.hash);
    })) << "the older client's death did not stop the newer one's feed";
}

// Buffers of another size or pixel format than the device's never reach a
// viewer; a buffer of the device's format from the same client does.
void buffers_the_device_does_not_take(CameraFaults& road)
{
    auto watching = road.opened_viewer();
    auto odd = road.client({ "odd-buffers" });
    auto const good = odd->expect("good ");
    ASSERT_TRUE(good);
    std::vector<Frame> frames;
    ASSERT_TRUE(CameraFaults::frame_where(*watching, frames, [&](Frame const& f) { return f.hash == field(*good, "hash"); }));
    for (auto const& frame : frames)
        EXPECT_TRUE(is_placeholder(frame) || frame.hash == field(*good, "hash")) << frame.hash;
    EXPECT_TRUE(CameraFaults::eventually([&] { return road.count_in("unified.log", "debug: dropped a ") >= 3; }));
    EXPECT_EQ(road.count_in("unified.log", "debug: dropped a "), 3u) << "once per change of what is dropped:\n" << road.text_of("unified.log");
}

// The desktop starts and stops its session again and again while one video
// application keeps reading: each session brings a new pool of pixel buffers,
// yet the reader and the extension each keep at most two sessions' worth of
// them mapped, and every session's pictures reach the reader unchanged.
void one_reader_across_many_sink_sessions(CameraFaults& road)
{
    constexpr int sessions = 30;
    // A 1280 x 720 pixel buffer: a header page, then 720 rows of 5120 bytes.
    constexpr std::size_t buffer_bytes = 4096 + 5120 * 720;
    auto watching = road.opened_viewer();
    auto const viewer_pid = watching->pid();
    auto const extension_pid = road.m_extension->pid();
    std::vector<Frame> frames;
    ASSERT_TRUE(CameraFaults::frame_where(*watching, frames, [](Frame const& f) { return is_placeholder(f); }));

    struct Figures {
        std::size_t viewer_shared;
        std::vector<std::string> viewer_mappings;
        std::size_t extension_shared;
        std::vector<std::string> extension_mappings;
    };
    auto measure = [&] {
        return Figures { resident_bytes(viewer_pid, "RssShmem:"), pixel_buffer_mappings(viewer_pid), resident_bytes(extension_pid, "RssShmem:"),
            pixel_buffer_mappings(extension_pid) };
    };
    auto const before = measure();
    std::set<std::string> buffers_seen(before.extension_mappings.begin(), before.extension_mappings.end());
    buffers_seen.insert(before.viewer_mappings.begin(), before.viewer_mappings.end());
    // The most new buffers that one session brought.
    std::size_t session_buffers = 1;
    struct Most {
        std::size_t viewer_shared, viewer_mappings, extension_shared, extension_mappings;
    } most { };
    std::map<int, Figures> printed { { 0, before } };

    for (int session = 1; session <= sessions; ++session) {
        SCOPED_TRACE(fmt::format("session {}", session));
        auto feeding = road.pusher({ "--fps", "30", "--tint", std::to_string(0x10 + session), "--no-wait" }, false);
        std::set<std::string> pushed;
        auto read_pushed = [&] {
            while (auto line = feeding->next_line(0s)) {
                if (line->starts_with("pushed "))
                    pushed.insert(field(*line, "hash"));
            }
        };
        bool arrived = false;
        auto const ends = Clock::now() + 400ms;
        while (auto line = watching->expect("frame ", generous)) {
            read_pushed();
            arrived = arrived || pushed.contains(frame_of(*line).hash);
            if (arrived && Clock::now() >= ends)
                break;
        }
        ASSERT_TRUE(arrived) << "the session's pictures reach the viewer unchanged";
        auto const during = measure();
        feeding->close_stdin();
        feeding->wait(generous);
        // Once the placeholder is back, what the session left behind has had a frame's time to go.
        ASSERT_TRUE(CameraFaults::frame_where(*watching, frames, [](Frame const& f) { return is_placeholder(f); }));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(watching->expect("frame ", generous));
        auto const after = measure();

        std::size_t brought = 0;
        for (auto const* mappings : { &during.viewer_mappings, &during.extension_mappings }) {
            for (auto const& inode : *mappings)
                brought += buffers_seen.insert(inode).second;
        }
        session_buffers = std::max(session_buffers, brought);
        for (auto const& figures : { during, after }) {
            most.viewer_shared = std::max(most.viewer_shared, figures.viewer_shared);
            most.viewer_mappings = std::max(most.viewer_mappings, figures.viewer_mappings.size());
            most.extension_shared = std::max(most.extension_shared, figures.extension_shared);
            most.extension_mappings = std::max(most.extension_mappings, figures.extension_mappings.size());
        }
        if (session == 1 || session % 5 == 0)
            printed[session] = after;
    }

    std::printf("after session | viewer shared MB | viewer pixel buffers | extension shared MB | extension pixel buffers\n");
    for (auto const& [session, figures] : printed)
        std::printf("%13d | %16.1f | %20zu | %19.1f | %23zu\n", session, double(figures.viewer_shared) / 1e6, figures.viewer_mappings.size(),
            double(figures.extension_shared) / 1e6, figures.extension_mappings.size());
    std::printf("most at any moment: viewer %.1f MB in %zu pixel buffers, extension %.1f MB in %zu; one session brought up to %zu new ones\n",
        double(most.viewer_shared) / 1e6, most.viewer_mappings, double(most.extension_shared) / 1e6, most.extension_mappings, session_buffers);
    std::fflush(stdout);

    auto const bound_mappings = 2 * session_buffers;
    auto const bound_bytes = bound_mappings * buffer_bytes;
    EXPECT_LE(most.viewer_mappings, before.viewer_mappings.size() + bound_mappings);
    EXPECT_LE(most.viewer_shared, before.viewer_shared + bound_bytes);
    EXPECT_LE(most.extension_mappings, before.extension_mappings.size() + bound_mappings);
    EXPECT_LE(most.extension_shared, before.extension_shared + bound_bytes);
}

Fault const faults[] = {
    { "extension_stopped", extension_stopped },
    { "extension_at_its_descriptor_limit", extension_at_its_descriptor_limit },
    { "a_client_floods_buffers_and_connections", a_client_floods_buffers_and_connections },
    { "a_client_floods_enqueues", a_client_floods_enqueues },
    { "a_second_extension_on_the_same_directory", a_second_extension_on_the_same_directory },
    { "an_older_sink_client_dies_after_a_newer_one_started", an_older_sink_client_dies_after_a_newer_one_started },
    { "buffers_the_device_does_not_take", buffers_the_device_does_not_take },
    { "one_reader_across_many_sink_sessions", one_reader_across_many_sink_sessions },
};

}

TEST_P(CameraFaults, the_camera_road_holds)
{
    GetParam().inject_and_check(*this);
}

INSTANTIATE_TEST_SUITE_P(Faults, CameraFaults, testing::ValuesIn(faults), [](auto const& info) { return std::string(info.param.name); });
