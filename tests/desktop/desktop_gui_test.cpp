// Relocation and the update task in an application on the real shell: the
// dialogs are real, answered through the shell's control path, and "Update
// now" restarts the application into the installed release.

#include <platform/shell/shell.h>
#include <tests/support/eventually.h>
#include <tests/support/files.h>
#include <tests/support/shell_control.h>
#include <tests/updater/update_server.h>

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>

// Lets start copy the test runner's own environment for the spawned application.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// Each test gets a fresh folder from the shared update server as its root, and runs at most one
// application process at a time, tracked by m_pid, with its shell control connection in m_control.
class DesktopGui : public ::testing::Test {
protected:
    update_test::UpdateServer& server() { return update_test::UpdateServer::shared(); }

    void SetUp() override
    {
        // The run folder is XDG_RUNTIME_DIR and holds the control socket, so only the owner may
        // access it.
        m_root = server().fresh_folder("gui");
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all);
    }

    // Builds a minimal bundle that reports version 1.1.0 in both Contents/version and Info.plist,
    // with TASK_APP copied in as its executable.
    void place_bundle(fs::path const& bundle)
    {
        test_support::write_file(bundle / "Contents/version", "1.1.0");
        test_support::write_file(bundle / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>Zelvora</string>"
            "<key>CFBundleIdentifier</key><string>io.quillane.desktop</string>"
            "<key>CFBundleShortVersionString</key><string>1.1.0</string></dict></plist>\n");
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(TASK_APP, bundle / "Contents/MacOS/Zelvora");
    }

    void TearDown() override
    {
        // m_pid stays -1 when start never spawned; otherwise the process is terminated and reaped
        // so it does not outlive the test.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // The environment is the runner's own, then the fixture's variables, then extra, all appended;
    // inherited entries of the same name are not removed.
    void start(std::map<std::string, std::string> extra = {})
    {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry)
            env.emplace_back(*entry);
        for (auto const& [key, value] : std::map<std::string, std::string> {
                 { "PLATFORM_SYSROOT", m_root.string() },
                 { "XDG_RUNTIME_DIR", (m_root / "run").string() },
                 { "XDG_DATA_HOME", (m_root / "data").string() },
                 { "TASK_APP_JOURNAL", journal_path().string() },
                 { "TASK_APP_ENDPOINT", server().url("latest.json") },
                 { "TASK_APP_PUBKEY", server().public_key() },
                 { platform::shell::TEST_CONTROL_ENV, (m_root / "run/control.sock").string() },
             })
            env.push_back(key + "=" + value);
        for (auto const& [key, value] : extra)
            env.push_back(key + "=" + value);
        // The pointers refer into the strings in env, so env must not change before posix_spawn;
        // the trailing nullptr ends the list as posix_spawn requires.
        std::vector<char*> env_pointers;
        for (auto& line : env)
            env_pointers.push_back(line.data());
        env_pointers.push_back(nullptr);
        auto program = (m_bundle / "Contents/MacOS/Zelvora").string();
        char* argv[] = { program.data(), nullptr };
        // A fatal assertion inside this helper returns only from start, so a test that calls start
        // keeps running unless it checks for failure.
        ASSERT_EQ(posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv, env_pointers.data()), 0);
        auto control = test_support::ShellControl::connect((m_root / "run/control.sock").string());
        ASSERT_TRUE(control) << control.error().message();
        m_control.emplace(std::move(*control));
    }

    fs::path journal_path() const { return m_root / "journal"; }
    std::string journal() const { return test_support::read_file(journal_path()); }
    // The line must be followed by a newline, so "started 1.2.0" does not match a journal line
    // "started 1.2.0-beta".
    bool eventually_journaled(std::string const& line)
    {
        return eventually([&] { return journal().find(line + "\n") != std::string::npos; });
    }

    // Polls until exactly one dialog is open, with a failed query counting as none. On timeout it
    // returns the first dialog if several are open, or an empty object if none is, so the callers'
    // lookups give null instead of crashing.
    json wait_for_prompt()
    {
        json dialogs;
        EXPECT_TRUE(eventually([&] { dialogs = m_control->dialogs().value_or(json()); return dialogs.size() == 1; })) << journal();
        return dialogs.empty() ? json::object() : dialogs[0];
    }

    fs::path m_root;
    fs::path m_bundle;
    pid_t m_pid { -1 };
    std::optional<test_support::ShellControl> m_control;
};

// A first start answered with Later keeps 1.1.0. A second start answered with Update now installs
// 1.2.0, asks to exit with the restart code, and comes back running 1.2.0.
TEST_F(DesktopGui, later_postpones_and_update_now_restarts_into_the_new_version)
{
    place_bundle(m_bundle = m_root / "Applications/Zelvora.app");
    server().publish({ .version = "1.2.0", .executable = TASK_APP });
    start();
    auto prompt = wait_for_prompt();
    EXPECT_EQ(prompt["title"], "Update Zelvora");
    EXPECT_EQ(prompt["kind"], "info");
    EXPECT_EQ(prompt["message"], "Zelvora 1.2.0 is available. You have 1.1.0.\n\nUpdate now? Zelvora will restart.");
    EXPECT_EQ(prompt["buttons"], json({ "Update now", "Later" }));
    // false picks Later here, as the postponed journal line and the unchanged version that follow
    // confirm.
    ASSERT_TRUE(m_control->answer_dialog(prompt["id"].get<int64_t>(), false));
    EXPECT_TRUE(eventually_journaled("info update 1.2.0 postponed")) << journal();
    EXPECT_EQ(test_support::read_file(m_bundle / "Contents/version"), "1.1.0");

    // A second start asks again; this time the answer is "Update now".
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_control.reset();
    start();
    prompt = wait_for_prompt();
    ASSERT_TRUE(m_control->answer_dialog(prompt["id"].get<int64_t>(), true));
    EXPECT_TRUE(eventually_journaled("info update 1.2.0 installed; restarting")) << journal();
    EXPECT_TRUE(eventually_journaled(fmt::format("exit-requested {}", platform::shell::RESTART_EXIT_CODE))) << journal();
    EXPECT_TRUE(eventually_journaled("started 1.2.0")) << journal();
    EXPECT_TRUE(eventually_journaled("info up to date (1.2.0)")) << journal();
    // The bundle on disk itself now reports the new release.
    EXPECT_EQ(test_support::read_file(m_bundle / "Contents/version"), "1.2.0");
}

TEST_F(DesktopGui, a_failed_copy_shows_the_manual_move_notice_and_opens_two_folders)
{
    // The sysroot script runs through the shell with both paths single-quoted; any nonzero status
    // fails the test.
    ASSERT_EQ(std::system(fmt::format("'{}' '{}'", PREPARE_SYSROOT, m_root.string()).c_str()), 0);
    fs::remove(m_root / "usr/bin/ditto");
    // A ditto that always exits 1 forces the copy to fail, which drives the manual move notice.
    test_support::write_file(m_root / "usr/bin/ditto", "#!/bin/sh\nexit 1\n", fs::perms(0755));
    // The opener appends each folder it is given, one per line, to the opened file, so the test
    // can see what was opened.
    test_support::write_file(m_root / "opener", fmt::format("#!/bin/sh\necho \"$1\" >> '{}/opened'\n", m_root.string()), fs::perms(0755));
    m_bundle = m_root / "Users/me/Downloads/Zelvora.app";
    place_bundle(m_bundle);

    start({ { "TASK_APP_RELOCATE", "1" }, { "PLATFORM_OPENER", (m_root / "opener").string() } });
    auto notice = wait_for_prompt();
    EXPECT_EQ(notice["title"], "Move Zelvora to Applications");
    EXPECT_EQ(notice["kind"], "warning");
    EXPECT_EQ(notice["message"],
        "Zelvora couldn't move itself to Applications (ditto exited with exit status: 1).\n\n"
        "Drag Zelvora.app into the Applications folder, then open it from there.");
    EXPECT_EQ(notice["buttons"], json({ "OK" }));
    EXPECT_TRUE(eventually_journaled("error could not move to Applications: ditto exited with exit status: 1")) << journal();
    // The bundle revealed in its folder, and the Applications folder; both are
    // started without waiting, so in either order.
    auto opened = [&] {
        // A multiset ignores order but keeps duplicates, so opening a folder twice fails the
        // comparison.
        std::multiset<std::string> folders;
        std::istringstream lines(test_support::read_file(m_root / "opened"));
        for (std::string line; std::getline(lines, line);)
            folders.insert(line);
        return folders;
    };
    auto const expected = std::multiset<std::string> { (m_root / "Users/me/Downloads").string(), (m_root / "Applications").string() };
    EXPECT_TRUE(eventually([&] { return opened() == expected; })) << test_support::read_file(m_root / "opened");
    // The failed copy must leave no bundle in Applications.
    EXPECT_FALSE(fs::exists(m_root / "Applications/Zelvora.app"));
}
