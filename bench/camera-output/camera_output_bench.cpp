// The camera's output as two video applications see it over ten seconds: the
// spread of frame intervals (median, and the 99th percentile of the deviation
// from 1/30 s) and the extension process's CPU time per tick, once with only
// the placeholder and once fed at 30 fps. For scale, the same run times a copy
// of one 1280 x 720 BGRA frame, and one tick's own work in this process (the
// frame chosen, wrapped in a sample and handed to the stream, with nobody
// reading): a tick that copied pixels would cost at least one frame copy.
//
// usage: camera-output-bench [--seconds S]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

void run(std::string_view scenario, double seconds, bool fed)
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
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        auto text = viewers[i]->output();
        auto const at = text.find("summary ");
        fmt::print("  viewer {}: {}", i + 1, at == std::string::npos ? "no summary\n" : text.substr(at + 8));
    }
    double const ticks = elapsed * 30;
    fmt::print("  extension CPU: {:.1f} ms over {:.2f} s, {:.1f} us per tick ({:.0f} ticks)\n", double(cpu_after - cpu_before) / 1e6, elapsed,
        double(cpu_after - cpu_before) / 1e3 / ticks, ticks);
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
    return 0;
}
