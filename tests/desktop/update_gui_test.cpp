// The update task in an application on the real shell: the prompt is a real
// dialog answered through the shell's control path, and "Update now" restarts
// the application into the installed release.

#include <platform/shell/shell.h>
#include <tests/support/eventually.h>
#include <tests/support/files.h>
#include <tests/support/shell_control.h>
#include <tests/updater/update_server.h>

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

// environ supplies the test's own environment, which is passed on to the spawned application.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

class UpdateGui : public ::testing::Test {
protected:
    update_test::UpdateServer& server() { return update_test::UpdateServer::shared(); }

    // The installed bundle reports 1.1.0 and runs the test app executable. The server publishes
    // 1.2.0 built from the same executable, so a prompt follows start.
    void SetUp() override
    {
        m_root = server().fresh_folder("gui");
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all);
        m_bundle = m_root / "Applications/Zelvora.app";
        test_support::write_file(m_bundle / "Contents/version", "1.1.0");
        fs::create_directories(m_bundle / "Contents/MacOS");
        fs::copy_file(UPDATE_APP, m_bundle / "Contents/MacOS/Zelvora");
        server().publish({ .version = "1.2.0", .executable = UPDATE_APP });
    }

    void TearDown() override
    {
        // m_pid stays -1 until a spawn succeeds. waitpid reaps the killed process so that none is
        // left behind.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void start()
    {
        // The inherited environment comes first and the overrides are appended after it.
        // TEST_CONTROL_ENV names the socket that ShellControl uses to read and answer dialogs.
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry)
            env.emplace_back(*entry);
        for (auto const& [key, value] : std::map<std::string, std::string> {
                 { "PLATFORM_SYSROOT", m_root.string() },
                 { "XDG_RUNTIME_DIR", (m_root / "run").string() },
                 { "XDG_DATA_HOME", (m_root / "data").string() },
                 { "UPDATE_APP_JOURNAL", journal_path().string() },
                 { "UPDATE_APP_ENDPOINT", server().url("latest.json") },
                 { "UPDATE_APP_PUBKEY", server().public_key() },
                 { platform::shell::TEST_CONTROL_ENV, (m_root / "run/control.sock").string() },
             })
            env.push_back(key + "=" + value);
        // The pointers point into env's strings, which live until start returns. The list must end
        // with nullptr for posix_spawn.
        std::vector<char*> env_pointers;
        for (auto& line : env)
            env_pointers.push_back(line.data());
        env_pointers.push_back(nullptr);
        auto program = (m_bundle / "Contents/MacOS/Zelvora").string();
        char* argv[] = { program.data(), nullptr };
        ASSERT_EQ(posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv, env_pointers.data()), 0);
        auto control = test_support::ShellControl::connect((m_root / "run/control.sock").string());
        ASSERT_TRUE(control) << control.error().message();
        m_control.emplace(std::move(*control));
    }

    fs::path journal_path() const { return m_root / "journal"; }
    std::string journal() const { return test_support::read_file(journal_path()); }
    bool eventually_journaled(std::string const& line)
    {
        // The trailing newline is part of the match, so the text must end a journal line rather
        // than only begin one.
        return eventually([&] { return journal().find(line + "\n") != std::string::npos; });
    }

    json wait_for_prompt()
    {
        json dialogs;
        // The wait lasts until exactly one dialog is open. If none appeared, an empty object is
        // returned so the field comparisons fail instead.
        EXPECT_TRUE(eventually([&] { dialogs = m_control->dialogs().value_or(json()); return dialogs.size() == 1; })) << journal();
        return dialogs.empty() ? json::object() : dialogs[0];
    }

    fs::path m_root;
    fs::path m_bundle;
    pid_t m_pid { -1 };
    std::optional<test_support::ShellControl> m_control;
};

TEST_F(UpdateGui, later_postpones_and_update_now_restarts_into_the_new_version)
{
    start();
    auto prompt = wait_for_prompt();
    EXPECT_EQ(prompt["title"], "Update Zelvora");
    EXPECT_EQ(prompt["kind"], "info");
    EXPECT_EQ(prompt["message"], "Zelvora 1.2.0 is available. You have 1.1.0.\n\nUpdate now? Zelvora will restart.");
    EXPECT_EQ(prompt["buttons"], json({ "Update now", "Later" }));
    // False answers "Later": the journal records the postponement and the bundle stays at 1.1.0.
    ASSERT_TRUE(m_control->answer_dialog(prompt["id"].get<int64_t>(), false));
    EXPECT_TRUE(eventually_journaled("info update 1.2.0 postponed")) << journal();
    EXPECT_EQ(test_support::read_file(m_bundle / "Contents/version"), "1.1.0");

    // A second start asks again; this time the answer is "Update now".
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    // The old control connection is dropped before start connects again on the same socket path.
    m_control.reset();
    start();
    prompt = wait_for_prompt();
    ASSERT_TRUE(m_control->answer_dialog(prompt["id"].get<int64_t>(), true));
    EXPECT_TRUE(eventually_journaled("info update 1.2.0 installed; restarting")) << journal();
    // The restart shows up as an exit request with RESTART_EXIT_CODE. After it the new executable
    // logs "started 1.2.0" and finds itself up to date.
    EXPECT_TRUE(eventually_journaled(fmt::format("exit-requested {}", platform::shell::RESTART_EXIT_CODE))) << journal();
    EXPECT_TRUE(eventually_journaled("started 1.2.0")) << journal();
    EXPECT_TRUE(eventually_journaled("info up to date (1.2.0)")) << journal();
    EXPECT_EQ(test_support::read_file(m_bundle / "Contents/version"), "1.2.0");
}
