#include <platform/base/process_start.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

Result<ExecFailurePipe> ExecFailurePipe::make()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno("pipe", errno));
    return ExecFailurePipe(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

void ExecFailurePipe::fail_child(int error_number) const noexcept
{
    report_exec_failure(m_write.get(), error_number);
}

std::optional<int> ExecFailurePipe::exec_error()
{
    m_write.reset();
    int error = 0;
    ssize_t n;
    do {
        n = ::read(m_read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof error)
        return error;
    return std::nullopt;
}

void report_exec_failure(int fd, int error_number) noexcept
{
    [[maybe_unused]] auto const written = ::write(fd, &error_number, sizeof error_number);
    ::_exit(127);
}

bool set_standard_streams(int input, int output, int error) noexcept
{
    int sources[] = { input, output, error };
    // A source on 0–2 is there because that stream was closed: dup2 onto
    // itself would keep its close-on-exec, and one onto another could replace
    // a source not yet moved. Each goes above 2 first.
    for (int& source : sources) {
        if (source >= 0 && source <= STDERR_FILENO) {
            source = ::fcntl(source, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (source < 0)
                return false;
        }
    }
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (sources[stream] >= 0) {
            if (::dup2(sources[stream], stream) < 0)
                return false;
            continue;
        }
        // A stream left as it is that exec closes would be the program's first open.
        if (int const flags = ::fcntl(stream, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC))
            continue;
        int const null = ::open("/dev/null", O_RDWR);
        if (null < 0)
            return false;
        if (null != stream && (::dup2(null, stream) < 0 || ::close(null) != 0))
            return false;
    }
    return true;
}

void unblock_all_signals() noexcept
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}
