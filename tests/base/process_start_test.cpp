// Starting a program in a child process: the exec's failure reaches the
// parent, and the child's standard streams are the ones it was given.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/base/process_start.h>

namespace {

using platform::ExecFailurePipe;

int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

TEST(ProcessStart, the_parent_hears_why_exec_failed_or_that_it_worked)
{
    struct Case {
        char const* program;
        std::optional<int> error;
    };
    for (auto const& [program, error] : { Case { "/bin/true", std::nullopt }, Case { "/nonexistent/program", ENOENT }, Case { "/etc", EACCES } }) {
        SCOPED_TRACE(program);
        auto pipe = ExecFailurePipe::make();
        ASSERT_TRUE(pipe);
        pid_t const pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char* const argv[] = { const_cast<char*>(program), nullptr };
            ::execv(program, argv);
            pipe->fail_child(errno);
        }
        EXPECT_EQ(pipe->exec_error(), error);
        int const status = wait_for(pid);
        EXPECT_EQ(WEXITSTATUS(status), error ? 127 : 0);
    }
}

// A parent whose standard streams were closed gets its new descriptors on
// 0–2, close-on-exec: the child must still get each stream it is given, and
// one left as it is must not stay closed for the program's first open.
TEST(ProcessStart, the_child_gets_its_streams_when_the_parent_had_closed_some)
{
    struct Case {
        char const* name;
        std::vector<int> closed;
        bool give_input;
    };
    Case const cases[] = {
        { "none closed", {}, true },
        { "input closed", { 0 }, true },
        { "output closed", { 1 }, true },
        { "all closed", { 0, 1, 2 }, true },
        { "all closed, input left as it is", { 0, 1, 2 }, false },
    };
    // Says which of 0–2 are open, "out" on 1 and "err" on 2.
    char const* const script = "for fd in 0 1 2; do [ -e /proc/self/fd/$fd ] && printf $fd >&2; done; printf out; printf ' err' >&2";
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        int out[2], err[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_t const pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // As the parent's own: the descriptors it makes land on the closed streams.
            for (int fd : row.closed)
                ::close(fd);
            int const input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            int const output = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
            int const error = ::fcntl(err[1], F_DUPFD_CLOEXEC, 0);
            ::close(out[1]);
            ::close(err[1]);
            auto pipe = ExecFailurePipe::make();
            if (!pipe || !platform::set_standard_streams(row.give_input ? input : -1, output, error))
                ::_exit(126);
            char const* const argv[] = { "/bin/sh", "-c", script, nullptr };
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        auto const read_all = [](int fd) {
            std::string text;
            char chunk[256];
            for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
                text.append(chunk, size_t(got));
            ::close(fd);
            return text;
        };
        auto const standard_output = read_all(out[0]);
        auto const standard_error = read_all(err[0]);
        EXPECT_EQ(WEXITSTATUS(wait_for(pid)), 0);
        EXPECT_EQ(standard_output, "out");
        EXPECT_EQ(standard_error, "012 err");
    }
}

}
