// Starting a program in a child process: the exec's failure reaches the
// parent, and the child's standard streams are the ones it was given.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

}
