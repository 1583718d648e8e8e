// The camera's output as two video applications see it over ten seconds: the
// spread of frame intervals (median, and the 99th percentile of the deviation
// from 1/30 s) and the extension process's CPU time per tick, once with only
// the placeholder and once fed at 30 fps. For scale, the same run times a copy
// of one 1280 x 720 BGRA frame, and one tick's own work in this process (the
// frame chosen, wrapped in a sample and handed to the stream, with nobody
// reading): a tick that copied pixels would cost at least one frame copy.
//
// Then the latency the camera road adds: from the desktop side's push_bgra to
// a video application's arrival (camera-view), for the first arrival of each
// picture, median and 99th percentile. The extension sends on its own 1/30 s
// tick, so a picture waits for the next tick. Pushed at exactly 30 fps, that
// wait would stay near one value all run long (the two clocks keep their
// phase); pushed at 29.5 fps the phase sweeps the whole tick every two
// seconds, so the wait is 0 to 33.3 ms, 16.7 ms on average: the floor of the
// median. What lies above it is the road's own cost.
//
// usage: camera-output-bench [--seconds S]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <camera-extension/CameraProvider.h>
#include <platform/coremedia/testing.h>
#include <platform/dispatch/manual.h>

extern char** environ;

namespace {

struct Child {
    pid_t pid { -1 };
    std::filesystem::path output;
};

Child spawn(std::vector<std::string> const& argv, std::vector<std::string> const& extra_environment, std::filesystem::path const& output, bool with_stdin = false)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (output.string() + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A pusher ends at the end of its input: give it a pipe that stays open.
    static int keep_open[2] = { -1, -1 };
    if (with_stdin && keep_open[0] < 0 && ::pipe(keep_open) != 0)
        std::abort();
    if (with_stdin)
        posix_spawn_file_actions_adddup2(&actions, keep_open[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    for (auto const& e : extra_environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    Child child { -1, output };
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

std::string contents(std::filesystem::path const& path)
{
    std::ifstream file(path);
    return { std::istreambuf_iterator<char>(file), {} };
}

bool wait_for_text(std::filesystem::path const& path, std::string_view text, std::chrono::seconds within)
{
    auto const deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (contents(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// CPU time of every thread of the process, in nanoseconds.
std::uint64_t cpu_ns(pid_t pid)
{
    std::uint64_t total = 0;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        std::ifstream stat(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        if (stat >> on_cpu)
            total += on_cpu;
    }
    return total;
}

double frame_copy_us()
{
    std::vector<unsigned char> from(5120 * 720, 1), to(5120 * 720);
    constexpr int rounds = 200;
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        from[std::size_t(i)] = static_cast<unsigned char>(i);
        std::memcpy(to.data(), from.data(), from.size());
        asm volatile("" : : "r"(to.data()) : "memory");
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// One tick's work in this process, its stream unserved so that no socket is involved.
double tick_us()
{
    using namespace io_quillane_desktop_camera;
    auto queue = platform::dispatch::ManualQueue::create();
    ProviderSource provider(Environment { queue, queue->wall_clock() });
    auto& device = *provider.deviceSource;
    std::uint64_t sent = 0;
    platform::coremedia::testing::set_stream_hooks(*device.source->stream,
        { nullptr, [&](platform::coremedia::SampleBuffer const& sample, std::uint32_t, std::uint64_t) { sent += sample.image_buffer().has_value(); } });
    constexpr int rounds = 20'000;
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        device.emitFrame();
    double const each = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    if (sent != rounds)
        std::fprintf(stderr, "only %lu of %d ticks sent a frame\n", static_cast<unsigned long>(sent), rounds);
    queue->drop_pending();
    return each;
}

// A fresh folder for one run's runtime directory and outputs.
std::filesystem::path work_directory()
{
    char pattern[] = "/tmp/quillane-camera-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        std::exit(1);
    return pattern;
}

void run(std::string_view scenario, double seconds, bool fed)
{
    auto const dir = work_directory();
    std::vector<std::string> const environment { "PLATFORM_RUNDIR=" + (dir / "run").string() };
    auto extension = spawn({ QUILLANE_CAMERA_EXTENSION }, environment, dir / "extension.out");
    std::optional<Child> pusher;
    if (fed) {
        pusher = spawn({ QUILLANE_SINK_PUSHER, "--fps", "30" }, environment, dir / "pusher.out", true);
        wait_for_text(pusher->output, "pushed", std::chrono::seconds(20));
    }
    auto const duration = fmt::format("{}", seconds);
    std::vector<Child> viewers;
    for (int i = 0; i < 2; ++i)
        viewers.push_back(spawn({ QUILLANE_CAMERA_VIEW, "--seconds", duration, "--wait", "20" }, environment, dir / fmt::format("viewer-{}.out", i)));
    for (auto const& viewer : viewers)
        wait_for_text(viewer.output, "opened", std::chrono::seconds(20));

    auto const cpu_before = cpu_ns(extension.pid);
    auto const wall_before = std::chrono::steady_clock::now();
    for (auto const& viewer : viewers)
        ::waitpid(viewer.pid, nullptr, 0);
    auto const cpu_after = cpu_ns(extension.pid);
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

    fmt::print("{}:\n", scenario);
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        auto text = contents(viewers[i].output);
        auto const at = text.find("summary ");
        fmt::print("  viewer {}: {}", i + 1, at == std::string::npos ? "no summary\n" : text.substr(at + 8));
    }
    double const ticks = elapsed * 30;
    fmt::print("  extension CPU: {:.1f} ms over {:.2f} s, {:.1f} us per tick ({:.0f} ticks)\n", double(cpu_after - cpu_before) / 1e6, elapsed,
        double(cpu_after - cpu_before) / 1e3 / ticks, ticks);

    if (pusher)
        ::kill(pusher->pid, SIGKILL);
    ::kill(extension.pid, SIGKILL);
    ::waitpid(extension.pid, nullptr, 0);
    if (pusher)
        ::waitpid(pusher->pid, nullptr, 0);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

// "key=value" from a line of words.
std::optional<std::string> field(std::string const& line, std::string_view key)
{
    auto const at = line.find(std::string(key) + "=");
    if (at == std::string::npos)
        return std::nullopt;
    auto const start = at + key.size() + 1;
    return line.substr(start, line.find(' ', start) - start);
}

void latency(double seconds)
{
    auto const dir = work_directory();
    std::vector<std::string> const environment { "PLATFORM_RUNDIR=" + (dir / "run").string() };
    auto extension = spawn({ QUILLANE_CAMERA_EXTENSION }, environment, dir / "extension.out");
    auto pusher = spawn({ QUILLANE_SINK_PUSHER, "--fps", "29.5" }, environment, dir / "pusher.out", true);
    wait_for_text(pusher.output, "pushed", std::chrono::seconds(20));
    auto viewer = spawn({ QUILLANE_CAMERA_VIEW, "--seconds", fmt::format("{}", seconds), "--wait", "20", "--print-frames" }, environment,
        dir / "viewer.out");
    ::waitpid(viewer.pid, nullptr, 0);
    ::kill(pusher.pid, SIGKILL);
    ::waitpid(pusher.pid, nullptr, 0);

    // Each picture's push time by its hash, then each hash's first arrival.
    std::map<std::string, std::int64_t> pushed_at;
    std::istringstream pushes(contents(pusher.output));
    for (std::string line; std::getline(pushes, line);) {
        auto const hash = field(line, "hash");
        auto const at = field(line, "host_ns");
        if (line.starts_with("pushed ") && hash && at)
            pushed_at.emplace(*hash, std::stoll(*at));
    }
    std::vector<double> latencies_ms;
    std::istringstream frames(contents(viewer.output));
    for (std::string line; std::getline(frames, line);) {
        auto const hash = field(line, "hash");
        auto const arrival = field(line, "arrival_ns");
        if (!line.starts_with("frame ") || !hash || !arrival)
            continue;
        auto const found = pushed_at.find(*hash);
        if (found == pushed_at.end())
            continue; // the placeholder, or a picture already counted
        latencies_ms.push_back(double(std::stoll(*arrival) - found->second) / 1e6);
        pushed_at.erase(found);
    }
    auto const median = percentile(latencies_ms, 0.5);
    fmt::print("latency from push_bgra to a video application, 29.5 fps pushed, one viewer:\n");
    fmt::print("  {} pictures: median {:.2f} ms, p99 {:.2f} ms, min {:.2f} ms\n", latencies_ms.size(), median, percentile(latencies_ms, 0.99),
        percentile(latencies_ms, 0));
    fmt::print("  the wait for the next tick alone: 16.67 ms on average, at most 33.33 ms; median above it: {:.2f} ms\n", median - 1000.0 / 60);

    ::kill(extension.pid, SIGKILL);
    ::waitpid(extension.pid, nullptr, 0);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

}

int main(int argc, char** argv)
{
    double seconds = 10;
    if (argc == 3 && std::string_view(argv[1]) == "--seconds")
        seconds = std::atof(argv[2]);
    fmt::print("one 1280 x 720 BGRA frame copy here: {:.1f} us\n", frame_copy_us());
    fmt::print("one tick's own work in process (no socket): {:.2f} us\n", tick_us());
    run("placeholder only, two viewers", seconds, false);
    run("fed at 30 fps, two viewers", seconds, true);
    latency(seconds);
    return 0;
}
