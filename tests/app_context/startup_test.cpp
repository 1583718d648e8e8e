// Start-up of the context as a process sees it: the real context builds, and a
// broken one ends the process with status 101 and one line before anything else.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <tests/support/child_process.h>
#include <tests/support/temp_dir.h>

namespace {

struct Outcome {
    int exit_status { -1 };
    std::string out;
    std::string err;
};

// Runs one probe binary and collects its exit status, standard output and standard error. Standard
// error goes to a file in a temporary folder that lives only for this call, so the file is read
// back before returning.
Outcome run(char const* program)
{
    test_support::TempDir const dir("context-startup");
    auto const err_file = dir.path() / "stderr";
    test_support::ChildProcess child({ .argv = { program }, .stderr_file = err_file });
    Outcome outcome;
    // A child still running after 60 seconds yields no status; it is recorded as -1 so every
    // status check fails.
    outcome.exit_status = child.wait(std::chrono::seconds(60)).value_or(-1);
    outcome.out = child.output();
    std::ifstream err(err_file);
    outcome.err.assign(std::istreambuf_iterator<char>(err), {});
    return outcome;
}

}

TEST(ContextStartup, builds_the_real_context)
{
    auto outcome = run(CONTEXT_PROBE);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    // The probe prints the version from the built context, so this also pins the package version
    // at 1.1.0.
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
        // The first newline must be the last character, meaning the output is exactly one line
        // ending in a newline.
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("the generated application context failed during creation: ")) << outcome.err;
        EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    }
}
