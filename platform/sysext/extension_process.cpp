/*
 * Starts, finds and stops extensions that run under a separate supervisor program. launch forks
 * twice so the supervisor lands in a session of its own rather than among this process's children.
 * It passes the supervisor the record path, the executable and the properties as arguments, then
 * waits on pipes for the supervisor's pid, any exec failure and a text answer about its first
 * start, and finally reads back the record at the path it passed. find_running accepts that record
 * only while the recorded supervisor runs. stop holds both processes by pidfd, checked against
 * their start times, signals the supervisor and waits for both to end.
 */
#include <platform/sysext/extension_process.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <platform/base/process_start.h>
#include <platform/base/unique_fd.h>
#include <platform/sysext/state_files.h>

#include "process_state.h"

// Passed to execve, so the supervisor inherits this process's environment.
extern char** environ;

namespace platform::sysext {

namespace {

// One deadline for the whole answer, not for each read.
constexpr auto first_start_limit = std::chrono::seconds(10);

// For the identifier "a.b" this is <state>/running/a.b.json.
std::filesystem::path record_path(std::filesystem::path const& state_directory, std::string const& identifier)
{
    return state_directory / "running" / (identifier + ".json");
}

// Debian 12's C library declares these without C linkage; the system calls are plain.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0U)); }
// With null info and zero flags, this acts like kill on the process the descriptor holds.
int send_signal(int pidfd, int signal) { return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U)); }

// A matching start time rules out a reused pid, and the states 'Z' (zombie) and 'X' (dead) count
// as ended.
bool runs(ProcessIdentity const& process)
{
    auto const state = read_process_state(process.pid);
    return state && state->start_time == process.start_time && state->state != 'Z' && state->state != 'X';
}

// A non-object or a missing field gives pid 0 and start_time 0, which hold and find_running treat
// as no process.
ProcessIdentity identity_in(nlohmann::json const& record)
{
    if (!record.is_object())
        return {};
    return { record.value("pid", 0), record.value("start_time", std::uint64_t(0)) };
}

// A descriptor for the process while it is still the one meant; empty once it has gone.
Result<UniqueFd> hold(ProcessIdentity const& process)
{
    // A pid of 0 or less means no process, which is not an error.
    if (process.pid <= 0)
        return UniqueFd();
    UniqueFd pidfd(open_pidfd(process.pid));
    if (!pidfd) {
        // ESRCH means the process has already gone.
        if (errno == ESRCH)
            return UniqueFd();
        return std::unexpected(Error::from_errno(fmt::format("pidfd_open {}", process.pid), errno));
    }
    // Checked after the descriptor holds the process: a reused pid is someone else's.
    if (!runs(process))
        return UniqueFd();
    return pidfd;
}

Result<> wait_for_exit(int pidfd, std::chrono::milliseconds limit, bool& exited)
{
    pollfd fd { pidfd, POLLIN, 0 };
    // A pidfd becomes readable when its process exits; a timeout returns 0, which leaves exited
    // false.
    int const ready = ::poll(&fd, 1, int(limit.count()));
    if (ready < 0)
        return std::unexpected(Error::from_errno("poll", errno));
    exited = ready > 0;
    return {};
}

// Reads what the supervisor says of its first start, up to the end of the pipe.
Result<std::string> read_answer(int fd)
{
    std::string answer;
    auto const deadline = std::chrono::steady_clock::now() + first_start_limit;
    for (;;) {
        // The time left is recomputed on each round, so several reads share the 10 s; after 3 s of
        // reading, 7000 ms remain.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready { fd, POLLIN, 0 };
        if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) == 0)
            return fail("the extension's supervisor did not answer within {} s", first_start_limit.count());
        char chunk[512];
        auto const got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // End of pipe (0) returns what was read so far, and so does any read error other than
        // EINTR.
        if (got <= 0)
            return answer;
        answer.append(chunk, size_t(got));
    }
}

}

std::optional<RunningExtension> find_running(std::filesystem::path const& state_directory, std::string const& identifier)
{
    std::ifstream file(record_path(state_directory, identifier));
    if (!file)
        return std::nullopt;
    // Parsing with exceptions off: malformed text gives a discarded value instead of throwing.
    auto const record = nlohmann::json::parse(file, nullptr, false);
    if (record.is_discarded() || !record.is_object())
        return std::nullopt;
    RunningExtension process;
    auto const extension = identity_in(record);
    process.pid = extension.pid;
    process.start_time = extension.start_time;
    process.supervisor = identity_in(record.value("supervisor", nlohmann::json()));
    process.properties.identifier = identifier;
    process.properties.version = record.value("version", "");
    process.properties.short_version = record.value("short_version", "");
    process.properties.url = record.value("url", "");
    // The record counts only while its supervisor runs; the extension's pid is not checked, as it
    // may be between restarts.
    if (process.supervisor.pid <= 0 || !runs(process.supervisor))
        return std::nullopt;
    return process;
}

Result<RunningExtension> launch(std::filesystem::path const& state_directory, std::filesystem::path const& executable,
    ExtensionProperties const& properties, std::filesystem::path const& output)
{
    TRY(state_folder(state_directory, "running"));
    auto const output_folder = output.parent_path();
    // state_folder takes a parent and a name, so the output's folder is passed as its parent plus
    // its file name.
    TRY(state_folder(output_folder.parent_path(), output_folder.filename().string()));

    // Everything the children need is made before fork: after it, in a
    // threaded process, only async-signal-safe calls are allowed.
    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_APPEND keeps the output of
    // earlier runs.
    UniqueFd output_file(::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Also when an older run left it open to others.
    if (!null_input || !output_file || ::fchmod(output_file.get(), 0600) != 0)
        return std::unexpected(Error::from_errno(fmt::format("open {}", output.string()), errno));
    // pid_pipe carries the grandchild's pid from the middle child, and answer_pipe carries the
    // supervisor's report. All are close-on-exec, so only what is deliberately duplicated below
    // survives execve.
    int pid_pipe[2], answer_pipe[2];
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno("pipe", errno));
    UniqueFd pid_read(pid_pipe[0]), pid_write(pid_pipe[1]);
    auto exec_failure = TRY(ExecFailurePipe::make());
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno("pipe", errno));
    UniqueFd answer_read(answer_pipe[0]), answer_write(answer_pipe[1]);

    nlohmann::json const record {
        { "version", properties.version },
        { "short_version", properties.short_version },
        { "url", properties.url.string() },
        { "executable", executable.string() },
    };
    std::string const supervisor_path = PLATFORM_SYSEXT_SUPERVISOR;
    std::string const record_argument = record_path(state_directory, properties.identifier).string();
    std::string const executable_argument = executable.string();
    std::string const properties_argument = record.dump();
    // The argument strings live on this stack frame until the function returns, so the children
    // can use them without allocating.
    char* const argv[] = { const_cast<char*>(supervisor_path.c_str()), const_cast<char*>(record_argument.c_str()),
        const_cast<char*>(executable_argument.c_str()), const_cast<char*>(properties_argument.c_str()), nullptr };

    // Fork twice so that the supervisor is no child of ours: it outlives the
    // application and is reaped by the system, not left a zombie here.
    pid_t const middle = ::fork();
    if (middle < 0)
        return std::unexpected(Error::from_errno("fork", errno));
    // The middle child starts a new session, forks the supervisor, writes its pid and exits at
    // once.
    if (middle == 0) {
        ::setsid();
        pid_t const supervisor = ::fork();
        if (supervisor == 0) {
            // Blocked signals and ignored dispositions survive execve, so the supervisor starts
            // with these signals unblocked and at their defaults.
            unblock_all_signals();
            struct sigaction default_action { };
            default_action.sa_handler = SIG_DFL;
            for (int signal : { SIGPIPE, SIGTERM, SIGINT, SIGHUP })
                ::sigaction(signal, &default_action, nullptr);
            // Above 3 first: neither the streams nor the answer's descriptor 3 may replace them.
            int const exec_fd = ::fcntl(exec_failure.child_end(), F_DUPFD_CLOEXEC, 4);
            int const answer_fd = ::fcntl(answer_write.get(), F_DUPFD_CLOEXEC, 4);
            if (exec_fd < 0 || answer_fd < 0)
                ::_exit(127);
            // dup2 clears close-on-exec on the new descriptor, so the supervisor receives the
            // answer pipe as descriptor 3.
            if (!set_standard_streams(null_input.get(), output_file.get(), output_file.get()) || ::dup2(answer_fd, 3) < 0)
                report_exec_failure(exec_fd, errno);
            ::syscall(SYS_close_range, 4U, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(argv[0], argv, environ);
            // Reached only when execve has failed.
            report_exec_failure(exec_fd, errno);
        }
        // The pid is written even when the fork failed (-1), which the parent rejects.
        [[maybe_unused]] auto const written = ::write(pid_write.get(), &supervisor, sizeof supervisor);
        ::_exit(supervisor < 0 ? 1 : 0);
    }
    // Closing the parent's write ends lets read_answer see end of pipe once the children close
    // theirs, instead of waiting out the 10 s.
    pid_write.reset();
    answer_write.reset();
    ::waitpid(middle, nullptr, 0);

    pid_t supervisor = -1;
    // A short read, or a pid of 0 or less, means the middle child never forked the supervisor.
    if (::read(pid_read.get(), &supervisor, sizeof supervisor) != sizeof supervisor || supervisor <= 0)
        return fail("{}: could not be started", supervisor_path);
    if (auto const error = exec_failure.exec_error())
        return std::unexpected(Error::from_errno(fmt::format("start {}", supervisor_path), *error));
    auto const answer = TRY(read_answer(answer_read.get()));
    // Only the exact text "ok" counts as success. Any other non-empty text becomes the error
    // message, and an empty answer means the supervisor ended without reporting.
    if (answer != "ok")
        return std::unexpected(Error(answer.empty() ? fmt::format("{}: ended without starting {}", supervisor_path, executable.string()) : answer));
    auto running = find_running(state_directory, properties.identifier);
    if (!running)
        return fail("{}: no record of {}", supervisor_path, executable.string());
    return *running;
}

Result<> stop(RunningExtension const& process, std::chrono::milliseconds grace)
{
    // Both processes are held before any signal is sent, so a pid reused in the meantime is never
    // signalled.
    auto const supervisor = TRY(hold(process.supervisor));
    auto const extension = TRY(hold({ process.pid, process.start_time }));
    bool exited = false;
    // The supervisor passes the request on to the extension and ends after it.
    if (supervisor) {
        // ESRCH is tolerated, as the supervisor may have ended since it was held.
        if (send_signal(supervisor.get(), SIGTERM) != 0 && errno != ESRCH)
            return std::unexpected(Error::from_errno(fmt::format("stop the supervisor {}", process.supervisor.pid), errno));
        TRY(wait_for_exit(supervisor.get(), grace, exited));
        // Killing the supervisor kills the extension it started.
        if (!exited && send_signal(supervisor.get(), SIGKILL) != 0 && errno != ESRCH)
            return std::unexpected(Error::from_errno(fmt::format("kill the supervisor {}", process.supervisor.pid), errno));
        if (!exited)
            TRY(wait_for_exit(supervisor.get(), std::chrono::seconds(10), exited));
        if (!exited)
            return fail("the supervisor {} did not end", process.supervisor.pid);
    }
    if (extension) {
        // The extension is given 10 s, whether or not a supervisor was held.
        TRY(wait_for_exit(extension.get(), std::chrono::seconds(10), exited));
        if (!exited)
            return fail("extension {} did not end", process.pid);
    }
    return {};
}

}
