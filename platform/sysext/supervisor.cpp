// sysext-supervisor: keeps one activated system extension running, as the
// system does. When the extension ends without having been asked to, it is
// started again after a pause of a second, at most five times within a
// minute; after that the supervisor says so in the output and gives up.
//
//   sysext-supervisor RECORD EXECUTABLE PROPERTIES
// RECORD: the running record to keep (running/<identifier>.json); PROPERTIES:
// the JSON object written there, with the extension's and the supervisor's
// processes added at every start. SIGTERM, SIGINT or SIGHUP: the extension
// is asked to end (SIGTERM) and the supervisor ends after it. Descriptor 3,
// when open, hears "ok" once the first start has worked, or why it did not.
// Started by platform::sysext::launch, detached from the application.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <platform/base/error.h>
#include <platform/base/process_start.h>
#include <platform/base/unique_fd.h>
#include <platform/sysext/state_files.h>

#include "process_state.h"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Result;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto restart_pause = 1s;
constexpr std::size_t restarts_per_window = 5;
constexpr auto restart_window = 60s;
constexpr int status_fd = 3;

Result<pid_t> start(std::string const& executable)
{
    auto exec_failure = TRY(platform::ExecFailurePipe::make());
    pid_t const supervisor = ::getpid();
    pid_t const child = ::fork();
    if (child < 0)
        return std::unexpected(Error::from_errno("fork", errno));
    if (child == 0) {
        platform::unblock_all_signals();
        // Whichever way the supervisor ends, the extension does not outlive it unsupervised.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != supervisor)
            ::_exit(127);
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        char* const argv[] = { const_cast<char*>(executable.c_str()), nullptr };
        ::execv(argv[0], argv);
        exec_failure.fail_child(errno);
    }
    if (auto const failure = exec_failure.exec_error()) {
        ::waitpid(child, nullptr, 0);
        return std::unexpected(Error::from_errno(fmt::format("start {}", executable), *failure));
    }
    return child;
}

Result<> write_record(std::filesystem::path const& record, nlohmann::json properties, pid_t extension)
{
    auto const start_time = [](pid_t pid) { return platform::sysext::read_process_state(pid).transform([](auto const& state) { return state.start_time; }).value_or(0); };
    properties["pid"] = extension;
    properties["start_time"] = start_time(extension);
    properties["supervisor"] = { { "pid", ::getpid() }, { "start_time", start_time(::getpid()) } };
    return platform::write_atomically(record, properties.dump() + "\n");
}

std::string describe(int status)
{
    if (WIFSIGNALED(status))
        return fmt::format("was killed by signal {}", WTERMSIG(status));
    return fmt::format("exited with status {}", WEXITSTATUS(status));
}

class Supervisor {
public:
    Supervisor(std::filesystem::path record, std::string executable, nlohmann::json properties, UniqueFd signals)
        : m_record(std::move(record))
        , m_executable(std::move(executable))
        , m_properties(std::move(properties))
        , m_name(m_record.stem().string())
        , m_signals(std::move(signals))
    {
    }

    Result<> start_extension()
    {
        auto const started = start(m_executable);
        m_extension = started.value_or(0);
        if (!started)
            return std::unexpected(started.error());
        return write_record(m_record, m_properties, m_extension);
    }

    // Until it is asked to stop, or the extension ends too often.
    int supervise()
    {
        std::deque<Clock::time_point> restarts;
        for (;;) {
            pid_t const extension = m_extension;
            int const status = wait_for_the_extension();
            if (m_stopping)
                return 0;
            auto const now = Clock::now();
            while (!restarts.empty() && now - restarts.front() > restart_window)
                restarts.pop_front();
            if (restarts.size() >= restarts_per_window) {
                log("{} (pid {}) {}; it was started again {} times within a minute: giving up", m_name, extension, describe(status), restarts.size());
                return 1;
            }
            log("{} (pid {}) {}; starting it again in {} s", m_name, extension, describe(status), restart_pause.count());
            if (!pause(restart_pause))
                return 0;
            restarts.push_back(Clock::now());
            if (auto const started = start_extension(); !started)
                log("{}: {}", m_name, started.error().message());
        }
    }

private:
    template<typename... Args>
    void log(fmt::format_string<Args...> format, Args&&... args)
    {
        fmt::print(stderr, "sysext-supervisor: {}\n", fmt::format(format, std::forward<Args>(args)...));
        std::fflush(stderr);
    }

    // Takes one signal; a stop signal is passed on to the extension.
    int take_signal()
    {
        signalfd_siginfo info {};
        if (::read(m_signals.get(), &info, sizeof info) != sizeof info)
            return 0;
        int const number = int(info.ssi_signo);
        if (number != SIGCHLD) {
            m_stopping = true;
            if (m_extension > 0)
                ::kill(m_extension, SIGTERM);
        }
        return number;
    }

    // The extension's wait status once it has ended; a start that failed counts as an end.
    int wait_for_the_extension()
    {
        if (m_extension <= 0)
            return 127 << 8;
        for (;;) {
            int status = 0;
            if (::waitpid(m_extension, &status, WNOHANG) == m_extension) {
                // Reaped: the pid may soon be another process's.
                m_extension = 0;
                return status;
            }
            take_signal();
        }
    }

    // False when a stop signal came during the pause.
    bool pause(Clock::duration length)
    {
        auto const end = Clock::now() + length;
        while (!m_stopping) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms)
                return true;
            pollfd ready { m_signals.get(), POLLIN, 0 };
            if (::poll(&ready, 1, int(left.count()) + 1) > 0)
                take_signal();
        }
        return false;
    }

    std::filesystem::path m_record;
    std::string m_executable;
    nlohmann::json m_properties;
    std::string m_name;
    UniqueFd m_signals;
    pid_t m_extension { 0 };
    bool m_stopping { false };
};

void tell(int fd, std::string const& text)
{
    if (fd < 0)
        return;
    [[maybe_unused]] auto const written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: sysext-supervisor RECORD EXECUTABLE PROPERTIES\n", stderr);
        return 2;
    }
    int const status = ::fcntl(status_fd, F_GETFD) >= 0 ? status_fd : -1;
    if (status >= 0)
        ::fcntl(status, F_SETFD, FD_CLOEXEC);
    auto properties = nlohmann::json::parse(argv[3], nullptr, false);
    if (!properties.is_object()) {
        tell(status, "sysext-supervisor: PROPERTIES is not a JSON object");
        return 2;
    }

    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : { SIGTERM, SIGINT, SIGHUP, SIGCHLD })
        sigaddset(&watched, signal);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    UniqueFd signals(::signalfd(-1, &watched, SFD_CLOEXEC));
    if (!signals) {
        tell(status, fmt::format("sysext-supervisor: signalfd: {}", std::strerror(errno)));
        return 1;
    }

    Supervisor supervisor(argv[1], argv[2], std::move(properties), std::move(signals));
    if (auto const started = supervisor.start_extension(); !started) {
        tell(status, started.error().message());
        return 1;
    }
    tell(status, "ok");
    return supervisor.supervise();
}
