#include <platform/sysext/extension_process.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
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

#include <platform/base/unique_fd.h>
#include <platform/sysext/state_files.h>

extern char** environ;

namespace platform::sysext {

namespace {

std::filesystem::path record_path(std::filesystem::path const& state_directory, std::string const& identifier)
{
    return state_directory / "running" / (identifier + ".json");
}

struct ProcessState {
    char state;
    std::uint64_t start_time;
};

std::optional<ProcessState> read_process_state(pid_t pid)
{
    std::ifstream file(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    auto const end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(end_of_name + 1));
    ProcessState state {};
    fields >> state.state;
    std::string skipped;
    for (int field = 4; field < 22; ++field) // fields 4 to 21 precede the start time
        fields >> skipped;
    fields >> state.start_time;
    if (!fields)
        return std::nullopt;
    return state;
}

// Debian 12's C library declares these without C linkage; the system calls are plain.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0U)); }
int send_signal(int pidfd, int signal) { return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U)); }

bool runs(RunningExtension const& process)
{
    auto const state = read_process_state(process.pid);
    return state && state->start_time == process.start_time && state->state != 'Z' && state->state != 'X';
}

Result<> wait_for_exit(int pidfd, std::chrono::milliseconds limit, bool& exited)
{
    pollfd fd { pidfd, POLLIN, 0 };
    int const ready = ::poll(&fd, 1, int(limit.count()));
    if (ready < 0)
        return std::unexpected(Error::from_errno("poll", errno));
    exited = ready > 0;
    return {};
}

}

std::optional<RunningExtension> find_running(std::filesystem::path const& state_directory, std::string const& identifier)
{
    std::ifstream file(record_path(state_directory, identifier));
    if (!file)
        return std::nullopt;
    auto const record = nlohmann::json::parse(file, nullptr, false);
    if (record.is_discarded() || !record.is_object())
        return std::nullopt;
    RunningExtension process;
    process.pid = record.value("pid", 0);
    process.start_time = record.value("start_time", std::uint64_t(0));
    process.properties.identifier = identifier;
    process.properties.version = record.value("version", "");
    process.properties.short_version = record.value("short_version", "");
    process.properties.url = record.value("url", "");
    if (process.pid <= 0 || !runs(process))
        return std::nullopt;
    return process;
}

Result<RunningExtension> launch(std::filesystem::path const& state_directory, std::filesystem::path const& executable,
    ExtensionProperties const& properties, std::filesystem::path const& output)
{
    TRY(state_folder(state_directory, "running"));
    auto const output_folder = output.parent_path();
    TRY(state_folder(output_folder.parent_path(), output_folder.filename().string()));

    // Everything the children need is made before fork: after it, in a
    // threaded process, only async-signal-safe calls are allowed.
    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd output_file(::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Also when an older run left it open to others.
    if (!null_input || !output_file || ::fchmod(output_file.get(), 0600) != 0)
        return std::unexpected(Error::from_errno(fmt::format("open {}", output.string()), errno));
    int pid_pipe[2], exec_pipe[2];
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno("pipe", errno));
    UniqueFd pid_read(pid_pipe[0]), pid_write(pid_pipe[1]);
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno("pipe", errno));
    UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
    std::string const path = executable.string();
    char* const argv[] = { const_cast<char*>(path.c_str()), nullptr };

    // Fork twice so that the extension is no child of ours: it outlives the
    // application and is reaped by the system, not left a zombie here.
    pid_t const middle = ::fork();
    if (middle < 0)
        return std::unexpected(Error::from_errno("fork", errno));
    if (middle == 0) {
        ::setsid();
        pid_t const extension = ::fork();
        if (extension == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction default_action { };
            default_action.sa_handler = SIG_DFL;
            for (int signal : { SIGPIPE, SIGTERM, SIGINT, SIGHUP })
                ::sigaction(signal, &default_action, nullptr);
            ::dup2(null_input.get(), STDIN_FILENO);
            ::dup2(output_file.get(), STDOUT_FILENO);
            ::dup2(output_file.get(), STDERR_FILENO);
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(argv[0], argv, environ);
            int const failure = errno;
            [[maybe_unused]] auto const written = ::write(exec_write.get(), &failure, sizeof failure);
            ::_exit(127);
        }
        [[maybe_unused]] auto const written = ::write(pid_write.get(), &extension, sizeof extension);
        ::_exit(extension < 0 ? 1 : 0);
    }
    pid_write.reset();
    exec_write.reset();
    ::waitpid(middle, nullptr, 0);

    pid_t extension = -1;
    if (::read(pid_read.get(), &extension, sizeof extension) != sizeof extension || extension <= 0)
        return fail("{}: could not be started", path);
    int exec_failure = 0;
    // End of file: the executable replaced the child, the pipe closed with exec.
    if (::read(exec_read.get(), &exec_failure, sizeof exec_failure) == sizeof exec_failure)
        return std::unexpected(Error::from_errno(fmt::format("start {}", path), exec_failure));

    RunningExtension process { extension, 0, properties };
    if (auto const state = read_process_state(extension))
        process.start_time = state->start_time;
    nlohmann::json const record {
        { "pid", process.pid },
        { "start_time", process.start_time },
        { "version", properties.version },
        { "short_version", properties.short_version },
        { "url", properties.url.string() },
        { "executable", path },
    };
    TRY(write_atomically(record_path(state_directory, properties.identifier), record.dump() + "\n"));
    return process;
}

Result<> stop(RunningExtension const& process, std::chrono::milliseconds grace)
{
    UniqueFd pidfd(open_pidfd(process.pid));
    if (!pidfd) {
        if (errno == ESRCH)
            return {};
        return std::unexpected(Error::from_errno(fmt::format("pidfd_open {}", process.pid), errno));
    }
    // Checked after the descriptor holds the process: a reused pid is someone else's.
    if (!runs(process))
        return {};
    bool exited = false;
    if (send_signal(pidfd.get(), SIGTERM) != 0 && errno != ESRCH)
        return std::unexpected(Error::from_errno(fmt::format("stop extension {}", process.pid), errno));
    TRY(wait_for_exit(pidfd.get(), grace, exited));
    if (exited)
        return {};
    if (send_signal(pidfd.get(), SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(Error::from_errno(fmt::format("kill extension {}", process.pid), errno));
    TRY(wait_for_exit(pidfd.get(), std::chrono::seconds(10), exited));
    if (!exited)
        return fail("extension {} did not end", process.pid);
    return {};
}

}
