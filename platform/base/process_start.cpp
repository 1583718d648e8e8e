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
    if (input >= 0 && ::dup2(input, STDIN_FILENO) < 0)
        return false;
    if (output >= 0 && ::dup2(output, STDOUT_FILENO) < 0)
        return false;
    if (error >= 0 && ::dup2(error, STDERR_FILENO) < 0)
        return false;
    return true;
}

void unblock_all_signals() noexcept
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}
