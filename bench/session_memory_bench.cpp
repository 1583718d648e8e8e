// Both sides of the desktop application's allocator settings: its memory over
// camera sessions and what streaming costs it. The real executable in its
// window, a page calling vcam_start and vcam_stop against the real LiveKit
// server with the persona publishing. Prints the process's resident size after
// each start/stop cycle (each one streams the persona), then after each of a
// few vcam_start calls whose room URL is 10 MB, and after one more ordinary
// cycle. Then, in alternating rounds, the CPU share and minor page faults of
// the desktop while streaming and of room_receive_bench receiving the same
// video (with the allocator's defaults, and set up as the desktop sets it),
// and the desktop's CPU as a ratio of the bench's:
//
//   QUILLANE_GUI_NETNS=own tests/fixtures/run-with-livekit-server tests/shell/run-gui
//       build/bench/session_memory_bench [cycles] [large calls] [rounds] [seconds]
// (one command line)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fake_livekit.h>
#include <livekit_server.h>

#include "desktop_app.h"

using namespace std::chrono_literals;
using desktop_test::DesktopApp;
using desktop_test::Json;

namespace {

// A field of /proc/PID/status in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, std::string const& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

bool reaches(DesktopApp& app, std::string const& state)
{
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = app.call("vcam_status");
        if (status.ok && status.value["vcam"]["state"] == state)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// CPU seconds (user and system) and minor faults of a process so far.
struct Usage {
    double cpu_seconds { 0 };
    long minor_faults { 0 };
};

Usage process_usage(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command's name, which may hold blanks: state first.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values { std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>() };
    if (values.size() < 13)
        return {};
    auto const ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return { (std::stod(values[11]) + std::stod(values[12])) / ticks, std::stol(values[7]) };
}

// What receiving the persona's video costs a process.
struct Cost {
    double cpu_share { 0 };
    double faults_per_second { 0 };
    double fps { 0 }; // frames received; zero where the process does not say
};

bool cycle(DesktopApp& app, livekit_server::Server const& server)
{
    auto started = app.call("vcam_start", { { "wsUrl", server.url() }, { "token", server.token() } });
    if (!started.ok || !reaches(app, "streaming")) {
        std::fprintf(stderr, "no streaming session: %s\n", started.error.c_str());
        return false;
    }
    return app.call("vcam_stop").ok;
}

std::optional<Cost> desktop_streaming(DesktopApp& app, livekit_server::Server const& server, int seconds)
{
    auto started = app.call("vcam_start", { { "wsUrl", server.url() }, { "token", server.token() } });
    if (!started.ok || !reaches(app, "streaming")) {
        std::fprintf(stderr, "no streaming session: %s\n", started.error.c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(2s); // as the receive bench lets its stream settle
    auto const pid = app.process().pid();
    auto const before = process_usage(pid);
    auto const from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto const after = process_usage(pid);
    auto const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    if (!app.call("vcam_stop").ok)
        return std::nullopt;
    return Cost { (after.cpu_seconds - before.cpu_seconds) / wall, double(after.minor_faults - before.minor_faults) / wall, 0 };
}

// The number after `label` on room_receive_bench's line that starts with it.
std::optional<double> figure(std::vector<std::string> const& lines, std::string const& label)
{
    for (auto const& line : lines) {
        if (line.starts_with(label))
            return std::stod(line.substr(label.size()));
    }
    return std::nullopt;
}

std::optional<Cost> receive_bench(int seconds, bool desktop_allocator)
{
    std::vector<std::string> argv { ROOM_RECEIVE_BENCH, std::to_string(seconds) };
    if (desktop_allocator)
        argv.emplace_back("--desktop-allocator");
    test_support::ChildProcess bench({ .argv = argv });
    if (!bench.started() || bench.wait(std::chrono::seconds(seconds + 120)) != 0) {
        std::fprintf(stderr, "room_receive_bench failed:\n%s\n", bench.output().c_str());
        return std::nullopt;
    }
    auto const lines = bench.lines();
    auto const fps = figure(lines, "frames received");
    auto const cpu = figure(lines, "client CPU while receiving");
    auto const faults = figure(lines, "minor faults");
    if (!fps || !cpu || !faults)
        return std::nullopt;
    return Cost { *cpu / 100, *faults * *fps, *fps };
}

void print_range(char const* what, std::vector<double> values, char const* unit)
{
    if (values.empty())
        return;
    std::ranges::sort(values);
    std::printf("%-44s %.2f–%.2f%s (median %.2f)\n", what, values.front(), values.back(), unit, values[values.size() / 2]);
}

// Rounds of the desktop streaming and the receive bench receiving, one after
// the other, so that the machine's load falls on both alike.
bool compare_streaming(DesktopApp& app, livekit_server::Server const& server, int rounds, int seconds)
{
    std::vector<double> ratios, desktop_faults, bench_faults, configured_faults;
    std::printf("streaming, %d s a measurement: CPU %% of one core, minor faults per frame\n", seconds);
    for (int round = 1; round <= rounds; ++round) {
        auto const desktop = desktop_streaming(app, server, seconds);
        auto const bench = receive_bench(seconds, false);
        auto const configured = receive_bench(seconds, true);
        if (!desktop || !bench || !configured)
            return false;
        // The desktop receives the same 30 frames a second the bench counts.
        auto const per_frame = [&](Cost const& cost) { return cost.faults_per_second / bench->fps; };
        ratios.push_back(desktop->cpu_share / bench->cpu_share);
        desktop_faults.push_back(per_frame(*desktop));
        bench_faults.push_back(per_frame(*bench));
        configured_faults.push_back(configured->faults_per_second / configured->fps);
        std::printf("round %d: desktop %.1f %%, %.1f; bench %.1f %%, %.1f; bench with the desktop's allocator %.1f %%, %.1f; desktop / bench %.2f\n",
            round, 100 * desktop->cpu_share, desktop_faults.back(), 100 * bench->cpu_share, bench_faults.back(), 100 * configured->cpu_share,
            configured_faults.back(), ratios.back());
        std::fflush(stdout);
    }
    print_range("desktop CPU / receive bench CPU", ratios, "");
    print_range("desktop minor faults per frame", desktop_faults, "");
    print_range("bench minor faults per frame", bench_faults, "");
    print_range("bench (desktop's allocator) faults per frame", configured_faults, "");
    return true;
}

}

int main(int argc, char** argv)
{
    int const cycles = argc > 1 ? std::atoi(argv[1]) : 50;
    int const large_calls = argc > 2 ? std::atoi(argv[2]) : 10;
    int const rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    int const seconds = argc > 4 ? std::atoi(argv[4]) : 10;

    auto server = livekit_server::Server::from_environment();
    auto persona = server.publish("persona", fake_livekit::persona_metadata);
    if (!server.has_participant("persona"))
        return 1;
    DesktopApp app;
    if (!app.started())
        return 1;
    auto const pid = app.process().pid();
    auto rss = [&] { return status_mib(pid, "VmRSS"); };

    std::printf("started: %.1f MiB\n", rss());
    double first = 0;
    double last = 0;
    for (int i = 1; i <= cycles; ++i) {
        if (!cycle(app, server))
            return 1;
        last = rss();
        if (i == 1)
            first = last;
        std::printf("cycle %2d: %.1f MiB\n", i, last);
        std::fflush(stdout);
    }
    if (cycles > 1)
        std::printf("growth after the first cycle: %.3f MiB per cycle\n", (last - first) / (cycles - 1));

    // A path of 10 MiB: the engine quotes the URL up to its query in its records.
    auto const large_url = server.url() + "/" + std::string(10 << 20, 'x');
    auto const before = rss();
    double highest = before;
    for (int i = 1; i <= large_calls; ++i) {
        auto refused = app.call("vcam_start", { { "wsUrl", large_url }, { "token", server.token() } });
        highest = std::max(highest, rss());
        std::printf("10 MiB room URL %2d: %s (an answer of %zu bytes), %.1f MiB\n", i, refused.ok ? "joined" : "refused",
            refused.ok ? refused.value.dump().size() : refused.error.size(), rss());
        std::fflush(stdout);
    }
    if (!cycle(app, server))
        return 1;
    std::printf("after an ordinary cycle: %.1f MiB (%.1f before the large calls, highest seen %.1f, peak of the run %.1f)\n", rss(), before,
        highest, status_mib(pid, "VmHWM"));
    std::fflush(stdout);
    return compare_streaming(app, server, rounds, seconds) ? 0 : 1;
}
