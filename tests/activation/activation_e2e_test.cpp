// End to end: a program in an application bundle asks for the real camera
// extension, the user approves it with the approval tool, the stand-in starts
// the extension, and camera-view sees "Zelvora Camera". A newer bundle's
// activation replaces the running extension and the camera is there again at
// once, with nothing restarted by hand.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/sysext/extension_process.h>
#include <tests/support/bundle_fixture.h>
#include <tests/support/eventually.h>

extern char** environ;

namespace sysext = platform::sysext;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::extension_identifier;
using test_support::read_text;

namespace {

// A child whose output goes to a file; killed and reaped when dropped.
class Child {
public:
    Child(std::filesystem::path const& program, std::filesystem::path const& output)
        : m_output(output)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::string const path = program.string();
        char* const argv[] = { const_cast<char*>(path.c_str()), nullptr };
        EXPECT_EQ(posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::string output() const { return read_text(m_output); }
    bool ended_within(std::chrono::seconds limit)
    {
        return eventually([&] { return m_ended = m_ended || ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, limit);
    }

private:
    pid_t m_pid { -1 };
    bool m_ended { false };
    std::filesystem::path m_output;
};

std::string run(std::string const& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char chunk[256];
    while (auto const got = std::fread(chunk, 1, sizeof chunk, pipe.get()))
        output.append(chunk, got);
    return output;
}

class ActivationEndToEnd : public ::testing::Test {
protected:
    ActivationEndToEnd()
    {
        ::setenv("PLATFORM_RUNDIR", (m_folder.path() / "run").c_str(), 1);
        ::setenv("PLATFORM_SYSEXT_DIR", (m_folder.path() / "state").c_str(), 1);
        ::unsetenv("PLATFORM_MAIN_BUNDLE");
        ::unsetenv("PLATFORM_SYSEXT_POLICY");
        std::filesystem::create_directories(m_folder.path() / "run");
        std::filesystem::permissions(m_folder.path() / "run", std::filesystem::perms::owner_all);
    }
    ~ActivationEndToEnd() override
    {
        if (auto const running = sysext::find_running(m_folder.path() / "state", extension_identifier)) {
            EXPECT_TRUE(sysext::stop(*running, 5s));
        }
    }

    // The application bundle in the test's Applications folder, with the real
    // extension inside and the probe as the application's executable.
    std::filesystem::path install(std::string const& name, std::string const& version)
    {
        auto const app = test_support::make_bundle(QUILLANE_BUNDLE_METADATA_DIR, m_folder.path() / "Applications" / name, version, QUILLANE_CAMERA_EXTENSION);
        std::filesystem::create_directories(app / "Contents/MacOS");
        std::filesystem::copy_file(QUILLANE_ACTIVATION_PROBE, app / "Contents/MacOS/Zelvora");
        return app;
    }

    std::string camera_devices() { return run(fmt::format("'{}' --list 2>&1", QUILLANE_CAMERA_VIEW)); }
    std::string camera_frames() { return run(fmt::format("'{}' --frames 3 --wait 20 2>&1", QUILLANE_CAMERA_VIEW)); }

    test_support::TemporaryFolder m_folder;
};

TEST_F(ActivationEndToEnd, approval_through_the_tool_brings_up_the_camera_and_a_newer_extension_replaces_the_older)
{
    auto const older = install("Zelvora.app", "1.0.0");
    {
        Child app(older / "Contents/MacOS/Zelvora", m_folder.path() / "first.txt");
        ASSERT_TRUE(eventually([&] { return app.output().find("outcome 1 needs user approval\n") != std::string::npos; }, 30s)) << app.output();
        EXPECT_EQ(camera_devices().find("Zelvora Camera"), std::string::npos);

        EXPECT_EQ(run(fmt::format("'{}' approve {} 2>&1", QUILLANE_SYSEXT_APPROVAL, extension_identifier)), "");
        ASSERT_TRUE(app.ended_within(40s)) << app.output();
        EXPECT_EQ(app.output(), "outcome 1 needs user approval\noutcome 0 ok\ndevice present\n");
    }
    // The application has ended; the extension it activated has not.
    auto const first = sysext::find_running(m_folder.path() / "state", extension_identifier);
    ASSERT_TRUE(first);
    EXPECT_NE(camera_devices().find("\"Zelvora Camera\""), std::string::npos);
    EXPECT_NE(camera_frames().find("summary frames 3"), std::string::npos);

    // An update put a newer bundle in place: its activation replaces the running extension.
    std::filesystem::remove_all(older);
    auto const newer = install("Zelvora.app", "1.1.0");
    Child updated(newer / "Contents/MacOS/Zelvora", m_folder.path() / "second.txt");
    ASSERT_TRUE(updated.ended_within(40s)) << updated.output();
    EXPECT_EQ(updated.output(), "outcome 0 ok\ndevice present\n");
    auto const second = sysext::find_running(m_folder.path() / "state", extension_identifier);
    ASSERT_TRUE(second);
    EXPECT_NE(second->pid, first->pid);
    EXPECT_EQ(second->properties.short_version, "1.1.0");
    // One camera: the older extension is gone, not publishing beside the newer.
    auto const devices = camera_devices();
    EXPECT_NE(devices.find("\"Zelvora Camera\""), std::string::npos) << devices;
    EXPECT_EQ(devices.find("\"Zelvora Camera\""), devices.rfind("\"Zelvora Camera\"")) << devices;
    EXPECT_NE(camera_frames().find("summary frames 3"), std::string::npos);
}

}
