// The shared child-process helper: what the child inherits, and how it ends.

#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <tests/support/child_process.h>

using namespace std::chrono_literals;
using test_support::ChildProcess;

// Both variables are set here first so the child inherits them through environ. The child runs
// env, which prints NAME=value lines. Exactly one PLATFORM_RUNDIR line, the override, must appear,
// and the untouched variable must still be there.
TEST(ChildProcess, a_tests_own_values_replace_what_the_environment_already_holds)
{
    ASSERT_EQ(::setenv("PLATFORM_RUNDIR", "/inherited/run", 1), 0);
    ASSERT_EQ(::setenv("QUILLANE_SUPPORT_KEPT", "kept", 1), 0);
    ChildProcess child({ .argv = { "/usr/bin/env" }, .environment = { "PLATFORM_RUNDIR=/own/run" } });
    ASSERT_TRUE(child.started());
    // Waiting also lets the reader drain env's output before lines() is read.
    EXPECT_EQ(child.wait(20s), 0);
    ::unsetenv("PLATFORM_RUNDIR");
    ::unsetenv("QUILLANE_SUPPORT_KEPT");

    std::vector<std::string> rundirs;
    bool kept = false;
    for (auto const& line : child.lines()) {
        if (line.starts_with("PLATFORM_RUNDIR="))
            rundirs.push_back(line);
        kept = kept || line == "QUILLANE_SUPPORT_KEPT=kept";
    }
    EXPECT_EQ(rundirs, std::vector<std::string> { "PLATFORM_RUNDIR=/own/run" });
    EXPECT_TRUE(kept) << "other inherited values stay";
}

TEST(ChildProcess, reports_how_the_child_ended)
{
    struct Case {
        std::vector<std::string> argv;
        std::optional<int> signal;
        std::optional<int> status;
    };
    // Cases: exit 3 gives 3; SIGTERM gives 128 + SIGTERM. A stopped sleep never ends, so wait
    // gives nothing. A program that cannot be spawned gives nothing because started() is false.
    Case const cases[] = {
        { { "/bin/sh", "-c", "echo one; exit 3" }, std::nullopt, 3 },
        { { "/bin/sleep", "60" }, SIGTERM, 128 + SIGTERM },
        { { "/bin/sleep", "60" }, SIGSTOP, std::nullopt }, // stopped, not ended: the destructor still reaps it
        { { "/nonexistent/program" }, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        ChildProcess child({ .argv = c.argv });
        if (c.signal)
            child.signal(*c.signal);
        // The short 200ms limit is used only where no status is expected, keeping the failing
        // cases quick.
        EXPECT_EQ(child.wait(c.status ? 20s : 200ms), c.status);
    }
}
