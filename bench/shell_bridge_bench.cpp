// What one page call costs through the shell's bridge: page -> relay ->
// authority -> dispatcher -> reply -> page, timed inside the page over
// sequential calls, then a burst of concurrent ones. The app is the shell's
// GUI test app on the allowed development page (timers there are finer than
// on the app's own origin). Run by hand:
//   tests/shell/run-gui build/bench/shell_bridge_bench [calls]

#include "../tests/support/shell_control.h"

#include <platform/shell/shell.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The body runs in the page; performance.now() there has microsecond steps at best.
// Sequential calls, each sent when the previous one's answer is back: the gaps
// between their arrivals at the dispatcher are whole round trips, timed
// natively. Then a burst of concurrent calls, timed in the page.
std::string const BENCH_SCRIPT = R"(
const invoke = window.__SHELL__.core.invoke;
for (let i = 0; i < 200; i++) await invoke('vcam_status', {warm: i});
for (let i = 0; i <= CALLS; i++) await invoke('vcam_status', {bench: 'mark'});
const gaps = await invoke('vcam_status', {bench: 'report'});
const burstStart = performance.now();
await Promise.all(Array.from({length: CALLS}, (_, i) => invoke('vcam_status', {bench: 'mark'})));
const burst = performance.now() - burstStart;
await invoke('vcam_status', {bench: 'report'});
return {gaps_us: gaps, burst_total_ms: burst};
)";

double percentile(std::vector<double> sorted, double q)
{
    return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
}

}

int main(int argc, char** argv)
{
    int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    char pattern[] = "/tmp/shell-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    fs::path dir = pattern;
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    auto socket = (dir / "control.sock").string();

    pid_t server = ::fork();
    if (server == 0) {
        ::execlp("python3", "python3", SERVE_PY, WWW_DIR, "3000", nullptr);
        ::_exit(127);
    }
    pid_t app = ::fork();
    if (app == 0) {
        ::setpgid(0, 0); // ended with the web engine's helper processes
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("SHELL_TEST_URL", "http://localhost:3000/page.html", 1);
        ::setenv(platform::shell::TEST_CONTROL_ENV, socket.c_str(), 1);
        ::execl(SHELL_TEST_APP, SHELL_TEST_APP, nullptr);
        ::_exit(127);
    }
    int status = 1;
    auto control = test_support::ShellControl::connect(socket);
    if (control) {
        for (int i = 0; i < 6000; ++i) {
            auto ready = control->eval("return document.readyState + ' ' + typeof window.__SHELL__;");
            if (ready && *ready == "complete object")
                break;
            ::usleep(10000);
        }
        std::string script = BENCH_SCRIPT;
        for (size_t at; (at = script.find("CALLS")) != std::string::npos;)
            script.replace(at, 5, std::to_string(calls));
        auto result = control->eval(script);
        if (result) {
            auto gaps = (*result)["gaps_us"].get<std::vector<double>>();
            std::sort(gaps.begin(), gaps.end());
            std::printf("bridge round trip (page -> dispatcher -> page), %zu sequential calls: median %.3f ms, p99 %.3f ms (min %.3f, max %.3f)\n",
                gaps.size(), percentile(gaps, 0.5) / 1000, percentile(gaps, 0.99) / 1000, gaps.front() / 1000, gaps.back() / 1000);
            double burst = (*result)["burst_total_ms"].get<double>();
            std::printf("%d concurrent calls: %.0f ms in all, %.3f ms per call\n", calls, burst, burst / calls);
            status = 0;
        } else {
            std::fprintf(stderr, "bench: %s\n", result.error().message().c_str());
        }
    } else {
        std::fprintf(stderr, "bench: %s\n", control.error().message().c_str());
    }
    ::kill(-app, SIGKILL);
    ::kill(server, SIGKILL);
    for (pid_t child : { app, server })
        ::waitpid(child, nullptr, 0);
    fs::remove_all(dir);
    return status;
}
