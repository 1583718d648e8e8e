#pragma once
// Starting a program in a child process: the pipe on which the child tells
// the parent why its exec failed, and the set-up between fork and exec. In
// the child of a threaded process only async-signal-safe calls are allowed,
// so everything named "in the child" keeps to them.

#include <optional>

#include <platform/base/error.h>
#include <platform/base/unique_fd.h>

namespace platform {

// Made before fork. Both ends close on exec: a successful exec closes the
// child's end, and the parent then reads the end of the pipe.
class ExecFailurePipe {
public:
    static Result<ExecFailurePipe> make();

    int child_end() const { return m_write.get(); }
    // In the child: sends `error_number` to the parent and ends the child.
    [[noreturn]] void fail_child(int error_number) const noexcept;
    // In the parent, after fork: why the exec failed, or nothing once it
    // replaced the child.
    std::optional<int> exec_error();

private:
    ExecFailurePipe(UniqueFd read, UniqueFd write)
        : m_read(std::move(read))
        , m_write(std::move(write))
    {
    }
    UniqueFd m_read;
    UniqueFd m_write;
};

// In the child: sends `error_number` up `fd` and ends the child with status 127.
[[noreturn]] void report_exec_failure(int fd, int error_number) noexcept;

// In the child: `input`, `output` and `error` onto descriptors 0, 1 and 2,
// also when they are on 0–2 already (a stream the parent had closed); -1
// leaves that stream as it is, or /dev/null when exec would close it. False, with
// errno set, when one fails.
bool set_standard_streams(int input, int output, int error) noexcept;

// In the child: no signal blocked, as a program expects at its start.
void unblock_all_signals() noexcept;

}
