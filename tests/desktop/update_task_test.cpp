/*
 * Runs the updater's check_once and run tasks inside the test process against the shared test
 * update server, through an Environment whose prompt, restart and session check are test
 * callbacks. Seen gathers, under one mutex, the updater's log lines, each prompt shown, and counts
 * of restarts and updater creations. The log observer and the callbacks hold it by shared_ptr, so
 * they stay valid wherever the task calls them. SetUp writes a running bundle at 1.1.0 and
 * installs the observer, and TearDown removes it. Each test publishes a release, then checks the
 * log, the prompts and the bundle version.
 */
#include <quillane_desktop/session_state.h>
#include <quillane_desktop/updater.h>

#include <platform/log/log.h>
#include <tests/support/eventually.h>
#include <tests/support/run_task.h>
#include <tests/updater/update_server.h>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

namespace fs = std::filesystem;
namespace updater = quillane_desktop::updater;
using namespace std::chrono_literals;
using test_support::eventually;

namespace {

// What the task did, as the user and the log see it.
struct Seen {
    // One lock guards all four fields. The accessors return copies, so no reference outlives the
    // lock.
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<platform::shell::MessageDialog> prompts;
    int restarts { 0 };
    int checks { 0 };

    std::vector<std::string> log() { std::scoped_lock guard(lock); return lines; }
    size_t prompt_count() { std::scoped_lock guard(lock); return prompts.size(); }
    int restart_count() { std::scoped_lock guard(lock); return restarts; }
    int check_count() { std::scoped_lock guard(lock); return checks; }
    void clear()
    {
        std::scoped_lock guard(lock);
        lines.clear();
        prompts.clear();
        restarts = 0;
        checks = 0;
    }
};

class UpdateTask : public ::testing::Test {
protected:
    update_test::UpdateServer& server() { return update_test::UpdateServer::shared(); }

    void SetUp() override
    {
        m_bundle = server().fresh_folder("task") / "Zelvora.app";
        update_test::write_running_bundle(m_bundle, "1.1.0");
        // Only lines from the quillane_desktop::updater target are kept, as "level message", for
        // example "info up to date (1.1.0)".
        platform::log::set_observer([seen = m_seen](platform::log::Level level, std::string_view target, std::string_view message) {
            if (target != "quillane_desktop::updater")
                return;
            std::scoped_lock guard(seen->lock);
            seen->lines.push_back(fmt::format("{} {}", platform::log::level_name(level), message));
        });
    }
    // An empty observer detaches the callback, so later log lines no longer reach this test's
    // Seen.
    void TearDown() override { platform::log::set_observer({}); }

    // The task's environment over the test server, a real tray model and a
    // prompt answered with `answer`.
    updater::Environment environment(std::function<bool()> answer)
    {
        updater::Environment environment;
        // A zero first delay makes the first check run at once. The 50 ms interval and 10 ms busy
        // poll keep looping tests short.
        environment.first_check_delay = 0s;
        environment.check_interval = 50ms;
        environment.busy_poll_interval = 10ms;
        environment.own_version = "1.1.0";
        environment.make_updater = [seen = m_seen, bundle = m_bundle, endpoint = server().url("latest.json"), key = server().public_key()] {
            // The temporary lock lasts until the end of the full expression, so the increment
            // happens while it is held. Each updater creation counts as one check.
            std::scoped_lock(seen->lock), ++seen->checks;
            return platform::updater::Updater::create({ .endpoints = { endpoint }, .pubkey = key, .current_version = "1.1.0", .bundle = bundle });
        };
        // Busy is decided by is_running_status on the model's latest status: "idle" and "live"
        // count as running, and "Live" does not.
        environment.session_busy = [model = m_model] { return quillane_desktop::is_running_status(model->status()); };
        environment.prompt = [seen = m_seen, answer](platform::shell::MessageDialog dialog) -> platform::Result<bool> {
            {
                std::scoped_lock guard(seen->lock);
                seen->prompts.push_back(dialog);
            }
            return answer();
        };
        // Restart is only counted and the process goes on, so tests that reach it must abort the
        // task.
        environment.restart = [seen = m_seen] { std::scoped_lock(seen->lock), ++seen->restarts; };
        return environment;
    }

    void report_session(std::string status)
    {
        quillane_desktop::SessionState state;
        state.status = std::move(status);
        m_model->replace(state);
    }

    std::string bundle_version() { return update_test::read_file(m_bundle / "Contents/version"); }

    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
    std::shared_ptr<quillane_desktop::TrayModel> m_model = std::make_shared<quillane_desktop::TrayModel>();
    fs::path m_bundle;
};

}

TEST_F(UpdateTask, logs_up_to_date_when_no_newer_release_exists)
{
    server().publish({ .version = "1.1.0" });
    auto env = environment([] { return true; });
    // run drives the task to its end. The outer value says the task completed, and the inner one
    // is the check's own result.
    auto checked = test_support::run(updater::check_once(env));
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ(m_seen->log(), std::vector<std::string> { "info up to date (1.1.0)" });
    EXPECT_EQ(m_seen->prompt_count(), 0u);
}

TEST_F(UpdateTask, an_install_names_what_it_could_not_remove)
{
    // An immutable file keeps even root from removing the old copy.
    auto const pinned = m_bundle / "Contents/Pinned/file";
    update_test::write_file(pinned, "pinned");
    // Without chattr support the install cannot be blocked, so the test is skipped.
    if (std::system(fmt::format("chattr +i '{}' 2>/dev/null", pinned.string()).c_str()) != 0)
        GTEST_SKIP() << "this file system has no immutable files";
    struct Unpin {
        fs::path folder;
        // {{}} is written out as {} for find. The immutable flag is cleared on every file under
        // the parent folder so that the folder can be removed later.
        ~Unpin() { (void)std::system(fmt::format("find '{}' -type f -exec chattr -i {{}} + 2>/dev/null", folder.string()).c_str()); }
    } unpin { m_bundle.parent_path() };

    server().publish({ .version = "1.2.0" });
    auto env = environment([] { return true; });
    auto task = platform::runtime::spawn(updater::check_once(env));
    EXPECT_TRUE(eventually([&] { return m_seen->restart_count() == 1; }));
    // check_once never returns after a restart, so the task is aborted.
    task.abort();
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_EQ(bundle_version(), "1.2.0");
    auto const log = m_seen->log();
    // The old copy was moved beside the bundle under a hidden name starting with the bundle's name
    // and ".update-"; the warning names it and ends with the OS error.
    auto const prefix = fmt::format("warn could not remove {}/.Zelvora.app.update-", m_bundle.parent_path().string());
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](auto const& line) {
        return line.starts_with(prefix) && line.ends_with(": Operation not permitted (os error 1)");
    })) << fmt::format("{}", fmt::join(log, "\n"));
    // The failed removal does not stop the install, which still logs last.
    EXPECT_EQ(log.back(), "info update 1.2.0 installed; restarting");
}

TEST_F(UpdateTask, later_postpones_and_keeps_the_running_version)
{
    server().publish({ .version = "1.2.0" });
    auto env = environment([] { return false; });
    auto checked = test_support::run(updater::check_once(env));
    ASSERT_TRUE(checked && *checked);
    // "Later" produces two log lines and one prompt with exact texts, leaves the bundle unchanged
    // and causes no restart.
    EXPECT_EQ(m_seen->log(), (std::vector<std::string> { "info update available: 1.1.0 -> 1.2.0", "info update 1.2.0 postponed" }));
    ASSERT_EQ(m_seen->prompt_count(), 1u);
    auto const& prompt = m_seen->prompts[0];
    EXPECT_EQ(prompt.kind, platform::shell::MessageDialog::Kind::Info);
    EXPECT_EQ(prompt.title, "Update Zelvora");
    EXPECT_EQ(prompt.message, "Zelvora 1.2.0 is available. You have 1.1.0.\n\nUpdate now? Zelvora will restart.");
    EXPECT_EQ(prompt.buttons, (std::pair<std::string, std::string> { "Update now", "Later" }));
    EXPECT_EQ(bundle_version(), "1.1.0");
    EXPECT_EQ(m_seen->restart_count(), 0);
}

TEST_F(UpdateTask, update_now_installs_then_restarts_and_never_returns)
{
    server().publish({ .version = "1.2.0" });
    auto env = environment([] { return true; });
    auto task = platform::runtime::spawn(updater::check_once(env));
    EXPECT_TRUE(eventually([&] { return m_seen->restart_count() == 1; }));
    EXPECT_EQ(bundle_version(), "1.2.0");
    EXPECT_EQ(m_seen->log().back(), "info update 1.2.0 installed; restarting");
    // 50 ms after the restart the task has still not finished, which shows that check_once does
    // not return.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task.is_finished());
    task.abort();
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

TEST_F(UpdateTask, a_running_session_holds_the_prompt_until_it_ends)
{
    report_session("idle"); // waiting in the queue for a GPU counts as running
    server().publish({ .version = "1.2.0" });
    auto env = environment([] { return false; });
    auto task = platform::runtime::spawn(updater::check_once(env));
    // Waiting for the first log line makes sure the check found the release before the status
    // changes.
    ASSERT_TRUE(eventually([&] { return !m_seen->log().empty(); }));
    report_session("live");
    std::this_thread::sleep_for(200ms); // many poll intervals
    // While a session runs the prompt is held back, and only the availability line is logged.
    EXPECT_EQ(m_seen->prompt_count(), 0u);
    EXPECT_EQ(m_seen->log(), std::vector<std::string> { "info update available: 1.1.0 -> 1.2.0" });

    report_session("Live"); // not one of the running statuses
    // Once the status is not running the prompt appears; it is answered false, so the task ends.
    EXPECT_TRUE(eventually([&] { return m_seen->prompt_count() == 1; }));
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

TEST_F(UpdateTask, failures_are_returned_and_nothing_is_installed)
{
    struct Case {
        char const* why;
        update_test::Release release;
        std::function<bool()> answer;
        char const* reason;
    };
    // Each case must make check_once return an error containing the reason, install nothing and
    // not restart. The third case serves a default release and gives an answer that throws.
    Case const cases[] = {
        { "a tampered download", { .tamper = update_test::Tamper::Archive }, [] { return true; }, "signature does not verify" },
        { "an older signed release offered as newer", { .version = "1.2.0", .kind = "older" }, [] { return true; },
            "the release's bundle is version \"1.0.0\", but the manifest offers \"1.2.0\"" },
        { "the prompt job ends abnormally", {}, []() -> bool { throw std::runtime_error("dialog gone"); }, "the update prompt failed: dialog gone" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        server().publish(c.release);
        auto env = environment(c.answer);
        // The first assert means the task completed; the second means its result is an error.
        auto checked = test_support::run(updater::check_once(env));
        ASSERT_TRUE(checked);
        ASSERT_FALSE(*checked);
        EXPECT_NE(checked->error().message().find(c.reason), std::string::npos) << checked->error().message();
        EXPECT_EQ(bundle_version(), "1.1.0");
        EXPECT_EQ(m_seen->restart_count(), 0);
    }
}

TEST_F(UpdateTask, the_loop_logs_each_failed_check_and_carries_on)
{
    struct Case {
        char const* why;
        char const* tmpdir; // none: as the test runs
        bool throws;
        char const* warning;
    };
    Case const cases[] = {
        { "a manifest that does not parse", nullptr, false, "warn update check failed: the release manifest from " },
        { "no temporary folder", "/nonexistent-dir", false, "warn update check failed: there is no temporary folder: " },
        { "a temporary folder that cannot be created", "/proc", false, "warn update check failed: could not create a temporary folder in /proc: " },
        { "a job that throws", nullptr, true, "warn update check failed: the updater could not be created: thrown" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        m_seen->clear();
        // A case with a tmpdir publishes a valid release, so its failure comes from the temporary
        // folder. The other cases serve a manifest that does not parse, and the throwing case
        // fails earlier, in make_updater.
        if (c.tmpdir)
            server().publish({ .version = "1.2.0" });
        else
            update_test::write_file(server().www() / "latest.json", "{ not json");
        // The optional holds TMPDIR only for the cases that give a folder.
        std::optional<update_test::ScopedEnvironment> tmpdir;
        if (c.tmpdir)
            tmpdir.emplace("TMPDIR", c.tmpdir);
        auto env = environment([] { return true; });
        if (c.throws) {
            env.make_updater = [seen = m_seen]() -> platform::Result<platform::updater::Updater> {
                std::scoped_lock(seen->lock), ++seen->checks;
                throw std::runtime_error("thrown");
            };
        }
        auto task = platform::runtime::spawn(updater::run(env));
        auto warnings = [&] {
            auto log = m_seen->log();
            return std::count_if(log.begin(), log.end(), [](auto const& line) { return line.starts_with("warn "); });
        };
        // At least three updater creations and two warnings show that the loop carries on after
        // failed checks.
        EXPECT_TRUE(eventually([&] { return m_seen->check_count() >= 3 && warnings() >= 2; })) << m_seen->log().size() << " lines";
        task.abort();
        EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
        // Every warning must carry this case's own reason, and the bundle must stay at 1.1.0.
        for (auto const& line : m_seen->log()) {
            if (line.starts_with("warn ")) {
                EXPECT_TRUE(line.starts_with(c.warning)) << line;
            }
        }
        EXPECT_EQ(bundle_version(), "1.1.0");
    }
}
