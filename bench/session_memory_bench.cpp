// The desktop application's memory over camera sessions: the real executable
// in its window, a page calling vcam_start and vcam_stop against the real
// LiveKit server with the persona publishing. Prints the process's resident
// size after each start/stop cycle (each one streams the persona), then after
// each of a few vcam_start calls whose room URL is 10 MB, and after one more
// ordinary cycle:
//
//   QUILLANE_GUI_NETNS=own tests/fixtures/run-with-livekit-server tests/shell/run-gui
//       build/bench/session_memory_bench [cycles] [large calls]
// (one command line)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

bool cycle(DesktopApp& app, livekit_server::Server const& server)
{
    auto started = app.call("vcam_start", { { "wsUrl", server.url() }, { "token", server.token() } });
    if (!started.ok || !reaches(app, "streaming")) {
        std::fprintf(stderr, "no streaming session: %s\n", started.error.c_str());
        return false;
    }
    return app.call("vcam_stop").ok;
}

}

int main(int argc, char** argv)
{
    int const cycles = argc > 1 ? std::atoi(argv[1]) : 50;
    int const large_calls = argc > 2 ? std::atoi(argv[2]) : 10;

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
    return 0;
}
