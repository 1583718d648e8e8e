// Test helper: plays the desktop application, feeding the camera through the
// desktop side's own frame sink. It pushes a new picture at a steady rate;
// picture n is one colour: B = n & 0xff, G = n >> 8 & 0xff, R = the tint
// (0x80 unless given).
//
// Prints "opened" once the sink has taken its first picture (number 0), then
// "pushed <n> host_ns=<t> hash=<16 hex digits>" for each picture as it pushes
// it, 0 included (the sink drops a picture silently when the camera's queue is
// full), and "failed <n> took_us=<t> <message>" after a push that failed; the
// pushing goes on at its pace, as the frame pump's does. The line "stop" on
// standard input idles the sink, which closes its stream ("stopped
// host_ns=<t>"); end of input ends the process. With --no-wait it starts
// pushing at its pace at once, without waiting for the first picture to go
// through.
//
// usage: sink-pusher [--fps F] [--tint R] [--no-wait]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <time.h>

#include <fmt/format.h>

#include <tests/support/row_hash.h>
#include <vcam_core/platform_sink.h>

namespace {

constexpr int width = 1280;
constexpr int height = 720;
constexpr std::size_t stride = width * 4;

std::atomic<bool> s_stop { false };
std::atomic<bool> s_end { false };
std::uint32_t s_tint = 0x80;

std::int64_t host_now_ns()
{
    timespec now { };
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void paint(std::vector<std::uint8_t>& frame, std::uint32_t n)
{
    std::uint32_t const colour = 0xFF000000u | s_tint << 16 | (n & 0xFFFF);
    auto* pixels = reinterpret_cast<std::uint32_t*>(frame.data());
    std::fill(pixels, pixels + std::size_t(width) * height, colour);
}

std::uint64_t hash_of(std::vector<std::uint8_t> const& frame) { return test_support::row_hash(frame.data(), stride, width, height); }

void tell_pushed(std::uint32_t n, std::int64_t at, std::uint64_t hash)
{
    fmt::print("pushed {} host_ns={} hash={:016x}\n", n, at, hash);
    std::fflush(stdout);
}

}

int main(int argc, char** argv)
{
    double fps = 30;
    bool wait_for_open = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg == "--no-wait")
            wait_for_open = false;
        else if (arg == "--fps" && i + 1 < argc)
            fps = std::atof(argv[++i]);
        else if (arg == "--tint" && i + 1 < argc)
            s_tint = std::uint32_t(std::strtoul(argv[++i], nullptr, 0)) & 0xFF;
    }

    auto sink = vcam_core::sink::platform_sink();
    if (!sink) {
        fmt::print(stderr, "sink-pusher: {}\n", sink.error().message());
        return 1;
    }
    std::vector<std::uint8_t> frame(stride * height);

    // The camera may not be there yet; the sink itself limits how often it tries to open it.
    paint(frame, 0);
    auto const first_hash = hash_of(frame);
    std::int64_t opened_at = 0;
    for (auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30); wait_for_open && !opened_at;) {
        auto const at = host_now_ns();
        if ((*sink)->push_bgra(frame, stride))
            opened_at = at;
        else if (std::chrono::steady_clock::now() > give_up)
            return 1;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (wait_for_open) {
        std::puts("opened");
        tell_pushed(0, opened_at, first_hash);
    }

    std::thread commands([] {
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
            if (std::string_view(line).starts_with("stop"))
                s_stop = true;
        }
        s_end = true;
    });
    commands.detach();

    auto const interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto next = std::chrono::steady_clock::now() + interval;
    for (std::uint32_t n = 1; !s_stop && !s_end; ++n) {
        std::this_thread::sleep_until(next);
        next += interval;
        paint(frame, n);
        // Hashed before the time is taken: the latency a reader measures
        // from it is the camera's, not the hash's. Told before it is pushed,
        // so that a process stopped in between has told of every picture it sent.
        auto const hash = hash_of(frame);
        auto const started_at = host_now_ns();
        tell_pushed(n, started_at, hash);
        if (auto pushed = (*sink)->push_bgra(frame, stride); !pushed) {
            fmt::print("failed {} took_us={} {}\n", n, (host_now_ns() - started_at) / 1000, pushed.error().message());
            std::fflush(stdout);
        }
    }
    if (s_stop) {
        (*sink)->idle();
        fmt::print("stopped host_ns={}\n", host_now_ns());
        std::fflush(stdout);
        while (!s_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
