// Start-up of the context as a process sees it: the real context builds, and a
// broken one ends the process with status 101 and one line before anything else.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Outcome {
    int exit_status { -1 };
    std::string out;
    std::string err;
};

std::string read_all(int fd)
{
    std::string text;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), size_t(n));
    close(fd);
    return text;
}

Outcome run(char const* program)
{
    // Outputs go to temporary files so neither pipe can fill up and stall the child.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
    char* argv[] = { const_cast<char*>(program), nullptr };
    pid_t pid = 0;
    Outcome outcome;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    lseek(fileno(out), 0, SEEK_SET);
    lseek(fileno(err), 0, SEEK_SET);
    outcome.out = read_all(dup(fileno(out)));
    outcome.err = read_all(dup(fileno(err)));
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

}

TEST(ContextStartup, builds_the_real_context)
{
    auto outcome = run(CONTEXT_PROBE);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "context built: 1.1.0\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(ContextStartup, a_broken_context_ends_with_status_101_before_anything_else)
{
    struct Case {
        char const* probe;
        char const* reason;
    };
    Case const cases[] = {
        { BROKEN_VERSION_PROBE, "\"1.1\" is not a semantic version" },
        { BROKEN_PATTERN_PROBE, "invalid URL pattern" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.probe);
        auto outcome = run(c.probe);
        EXPECT_EQ(outcome.exit_status, 101);
        EXPECT_EQ(outcome.out, "") << "nothing after the context ran";
        ASSERT_FALSE(outcome.err.empty());
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("the generated application context failed during creation: ")) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    }
}
