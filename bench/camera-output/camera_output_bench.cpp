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
// With --load, both scenarios run again with one busy process per core, and the
// run ends with the p99 deviations quiet and loaded side by side.
//
// usage: camera-output-bench [--seconds S] [--load]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <camera-extension/CameraProvider.h>
#include <platform/coremedia/testing.h>
#include <platform/dispatch/manual.h>
#include <tests/support/child_process.h>
#include <tests/support/temp_dir.h>

namespace {

using test_support::ChildProcess;

std::unique_ptr<ChildProcess> spawn(std::vector<std::string> argv, std::vector<std::string> const& environment, std::filesystem::path const& errors, bool with_stdin = false)
{
    // A pusher ends at the end of its input: it gets a pipe that stays open.
    auto child = std::make_unique<ChildProcess>(test_support::ChildOptions {
        .argv = std::move(argv), .environment = environment, .stderr_file = errors, .with_stdin = with_stdin });
    if (!child->started())
        std::exit(1);
    return child;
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

// The worst of the viewers' 99th-percentile deviations from 1/30 s, in ms.
struct Spread {
    double output_p99 { 0 };  // the extension's tick timestamps
    double arrival_p99 { 0 }; // arrival at the viewer
};

// "... pts-interval median <ms> ms p99-deviation <ms> ms arrival-interval median <ms> ms p99-deviation <ms> ms"
std::optional<Spread> spread_of(std::string const& summary)
{
    std::istringstream words(summary);
    std::vector<double> p99s;
    for (std::string word; words >> word;) {
        double value = 0;
        if (word == "p99-deviation" && words >> value)
            p99s.push_back(value);
    }
    if (p99s.size() != 2)
        return std::nullopt;
    return Spread { p99s[0], p99s[1] };
}

Spread run(std::string_view scenario, double seconds, bool fed)
{
    test_support::TempDir const dir("quillane-camera-bench");
    std::vector<std::string> const environment { "PLATFORM_RUNDIR=" + (dir.path() / "run").string() };

    auto extension = spawn({ QUILLANE_CAMERA_EXTENSION }, environment, dir.path() / "extension.stderr");
    std::unique_ptr<ChildProcess> pusher;
    if (fed) {
        pusher = spawn({ QUILLANE_SINK_PUSHER, "--fps", "30" }, environment, dir.path() / "pusher.stderr", true);
        pusher->expect("pushed", std::chrono::seconds(20));
    }
    auto const duration = fmt::format("{}", seconds);
    std::vector<std::unique_ptr<ChildProcess>> viewers;
    for (int i = 0; i < 2; ++i)
        viewers.push_back(spawn({ QUILLANE_CAMERA_VIEW, "--seconds", duration, "--wait", "20" }, environment, dir.path() / fmt::format("viewer-{}.stderr", i)));
    for (auto const& viewer : viewers)
        viewer->expect("opened", std::chrono::seconds(20));

    auto const cpu_before = cpu_ns(extension->pid());
    auto const wall_before = std::chrono::steady_clock::now();
    for (auto const& viewer : viewers)
        viewer->wait(std::chrono::seconds(60) + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(seconds)));
    auto const cpu_after = cpu_ns(extension->pid());
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

    fmt::print("{}:\n", scenario);
    Spread worst;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        auto text = viewers[i]->output();
        auto const at = text.find("summary ");
        fmt::print("  viewer {}: {}", i + 1, at == std::string::npos ? "no summary\n" : text.substr(at + 8));
        if (auto const spread = at == std::string::npos ? std::nullopt : spread_of(text.substr(at))) {
            worst.output_p99 = std::max(worst.output_p99, spread->output_p99);
            worst.arrival_p99 = std::max(worst.arrival_p99, spread->arrival_p99);
        }
    }
    double const ticks = elapsed * 30;
    fmt::print("  extension CPU: {:.1f} ms over {:.2f} s, {:.1f} us per tick ({:.0f} ticks)\n", double(cpu_after - cpu_before) / 1e6, elapsed,
        double(cpu_after - cpu_before) / 1e3 / ticks, ticks);
    return worst;
}

// One process per core spinning at normal priority, ended with the bench.
std::vector<pid_t> start_load()
{
    std::vector<pid_t> busy;
    for (long i = 0, cores = ::sysconf(_SC_NPROCESSORS_ONLN); i < cores; ++i) {
        pid_t const pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;)
                asm volatile("");
        }
        if (pid > 0)
            busy.push_back(pid);
    }
    return busy;
}

void stop_load(std::vector<pid_t> const& busy)
{
    for (auto pid : busy)
        ::kill(pid, SIGKILL);
    for (auto pid : busy)
        ::waitpid(pid, nullptr, 0);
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
    test_support::TempDir const dir("quillane-camera-bench");
    std::vector<std::string> const environment { "PLATFORM_RUNDIR=" + (dir.path() / "run").string() };
    auto extension = spawn({ QUILLANE_CAMERA_EXTENSION }, environment, dir.path() / "extension.stderr");
    auto pusher = spawn({ QUILLANE_SINK_PUSHER, "--fps", "29.5" }, environment, dir.path() / "pusher.stderr", true);
    pusher->expect("pushed", std::chrono::seconds(20));
    auto viewer = spawn({ QUILLANE_CAMERA_VIEW, "--seconds", fmt::format("{}", seconds), "--wait", "20", "--print-frames" }, environment,
        dir.path() / "viewer.stderr");
    viewer->wait(std::chrono::seconds(60) + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(seconds)));
    pusher->kill();

    // Each picture's push time by its hash, then each hash's first arrival.
    std::map<std::string, std::int64_t> pushed_at;
    for (auto const& line : pusher->lines()) {
        auto const hash = field(line, "hash");
        auto const at = field(line, "host_ns");
        if (line.starts_with("pushed ") && hash && at)
            pushed_at.emplace(*hash, std::stoll(*at));
    }
    std::vector<double> latencies_ms;
    for (auto const& line : viewer->lines()) {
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
}

}

int main(int argc, char** argv)
{
    double seconds = 10;
    bool load = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--load") {
            load = true;
        } else {
            std::fprintf(stderr, "usage: camera-output-bench [--seconds S] [--load]\n");
            return 2;
        }
    }
    fmt::print("one 1280 x 720 BGRA frame copy here: {:.1f} us\n", frame_copy_us());
    fmt::print("one tick's own work in process (no socket): {:.2f} us\n", tick_us());
    Spread const quiet[] = { run("placeholder only, two viewers", seconds, false), run("fed at 30 fps, two viewers", seconds, true) };
    latency(seconds);
    if (!load)
        return 0;

    auto const busy = start_load();
    fmt::print("\nwith {} busy processes, one per core:\n", busy.size());
    Spread const loaded[] = { run("placeholder only, two viewers, loaded", seconds, false), run("fed at 30 fps, two viewers, loaded", seconds, true) };
    stop_load(busy);

    fmt::print("\np99 deviation from 1/30 s, worst viewer, ms: quiet -> loaded (ratio)\n");
    char const* const names[] = { "placeholder only", "fed at 30 fps" };
    for (int i = 0; i < 2; ++i) {
        auto const ratio = [](double from, double to) { return from > 0 ? to / from : 0.0; };
        fmt::print("  {:<17} output {:.3f} -> {:.3f} ({:.1f}x)   arrival {:.3f} -> {:.3f} ({:.1f}x)\n", names[i], quiet[i].output_p99,
            loaded[i].output_p99, ratio(quiet[i].output_p99, loaded[i].output_p99), quiet[i].arrival_p99, loaded[i].arrival_p99,
            ratio(quiet[i].arrival_p99, loaded[i].arrival_p99));
    }
    return 0;
}
