// Camera-extension installation: the approval page chosen from the system's
// version, and the driver states that follow from each activation outcome,
// with requests going through the system-extension stand-in and the device
// wait timed by a hand-moved clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <platform/dispatch/manual.h>
#include <platform/sysext/approval_store.h>
#include <platform/sysext/extension_process.h>
#include <quillane_desktop/install.h>
#include <tests/support/bundle_fixture.h>
#include <tests/support/eventually.h>
#include <tests/support/log_recorder.h>

namespace sysext = platform::sysext;
using quillane_desktop::ApprovalPane;
using quillane_desktop::CameraDriver;
using test_support::eventually;
using test_support::extension_identifier;

namespace {

// The older pane and its text are expected for a parsed major version of 14 or below; the newer
// ones for anything above and for any output that does not parse.
constexpr std::string_view older_url = "x-apple.systempreferences:com.apple.preference.security?General";
constexpr std::string_view older_text = "Click Open System Settings, then click Allow next to the message about Zelvora.";
constexpr std::string_view newer_url = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
constexpr std::string_view newer_text = "Click Open System Settings, then under Camera Extensions turn on Zelvora.";

// One system root for the whole run (the system view reads it once), with the
// stand-in programs; each test sets the version sw_vers reports.
class SystemRoot : public ::testing::Environment {
public:
    // A function-local static, so the folder is made on first use and the same path serves every
    // test until the run ends.
    static std::filesystem::path const& path()
    {
        static test_support::TemporaryFolder const folder;
        return folder.path();
    }
    static void set_version(std::string const& version)
    {
        test_support::write_text(path() / "System/Library/CoreServices/SystemVersion.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ProductVersion</key><string>" + version + "</string></dict></plist>\n");
    }
    void SetUp() override
    {
        ASSERT_EQ(std::system(fmt::format("'{}' '{}' --macos-version 14.6.1", PREPARE_SYSROOT, path().string()).c_str()), 0);
        ::setenv("PLATFORM_SYSROOT", path().c_str(), 1);
        platform::dispatch::install_main_queue(main_queue());
    }
    static std::shared_ptr<platform::dispatch::ManualQueue> const& main_queue()
    {
        static auto const queue = platform::dispatch::ManualQueue::create("main");
        return queue;
    }
};
// Google Test takes ownership of the environment and runs its SetUp before any test.
[[maybe_unused]] auto* const system_root = ::testing::AddGlobalTestEnvironment(new SystemRoot);

// "4294967296" is 2^32 and does not fit 32 bits, while "4294967295" fits but is far above 14, so
// both give the newer pane; a single leading plus and surrounding Unicode white space are
// accepted, but two signs, a minus or a letter are not.
TEST(ApprovalPane, follows_the_major_version_that_sw_vers_prints)
{
    struct Case {
        std::optional<std::string_view> output;
        bool older;
        char const* why;
    };
    Case const cases[] = {
        { "14.6.1\n", true, "macOS 14 with a line break" },
        { "14.6.1", true, "macOS 14 without one" },
        { "15.0\n", false, "macOS 15" },
        { "26.1\n", false, "a later numbering" },
        { "13", true, "no dot at all" },
        { "+14.2\n", true, "a leading plus" },
        { "\xC2\xA0 14.6\xE2\x80\x83\n", true, "white space in the Unicode sense" },
        { "", false, "empty" },
        { "-14\n", false, "a minus sign" },
        { "++14", false, "two signs" },
        { "+", false, "a lone sign" },
        { "fourteen\n", false, "letters" },
        { "14a.1", false, "a letter after the digits" },
        { "4294967296", false, "beyond 32 bits" },
        { "4294967295", false, "the largest number is still newer" },
        { "14.\xFF", false, "not UTF-8" },
        { std::nullopt, false, "sw_vers could not run" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // Only the major number before the first dot decides; "14.6.1" and "13" both give the
        // older pane.
        auto const pane = quillane_desktop::approval_pane_for(c.output);
        EXPECT_EQ(pane.url, c.older ? older_url : newer_url);
        EXPECT_EQ(pane.text, c.older ? older_text : newer_text);
    }
}

TEST(ApprovalPane, runs_sw_vers_on_every_call)
{
    // Each call reads the current version, so changing the file between calls changes the answer.
    SystemRoot::set_version("14.6.1");
    EXPECT_EQ(quillane_desktop::approval_pane().url, older_url);
    SystemRoot::set_version("15.0");
    EXPECT_EQ(quillane_desktop::approval_pane().url, newer_url);
    // A failing program (its list unreadable) prints nothing useful.
    std::filesystem::remove(SystemRoot::path() / "System/Library/CoreServices/SystemVersion.plist");
    // With the plist gone, sw_vers has no usable output and the newer pane is chosen.
    EXPECT_EQ(quillane_desktop::approval_pane().url, newer_url);
    // Leaves an older version in place for the tests after this one.
    SystemRoot::set_version("13.6");
}

// One set_driver call as recorded, with the fake clock's second at that moment; the defaulted ==
// lets EXPECT_EQ compare whole lists.
struct DriverChange {
    CameraDriver driver;
    std::optional<std::string> message;
    int at_second;
    bool operator==(DriverChange const&) const = default;
};

// Google Test finds this overload by argument-dependent lookup and uses it to print DriverChange
// values in failure messages.
void PrintTo(DriverChange const& change, std::ostream* out)
{
    *out << quillane_desktop::log_name(change.driver) << " " << (change.message ? "\"" + *change.message + "\"" : "null") << " at " << change.at_second << " s";
}

// The shell's side: every set_driver is one "vcam-status" event. Sleeping moves
// a clock of its own, so the 20-second wait passes at once.
class RecordingHost final : public quillane_desktop::install::Host {
public:
    // What in_applications reports; device is atomic because the wait thread reads it while the
    // test thread may set it.
    bool applications { true };
    std::atomic<bool> device { false };

    bool in_applications() override { return applications; }
    void activate(vcam_core::ActivationCallback callback) override
    {
        ++requests;
        vcam_core::sink::macos::activate_extension(std::move(callback));
    }
    // Records the fake second of every check, so a test can see when and how often the device was
    // looked for.
    bool device_present() override
    {
        std::lock_guard lock(m_lock);
        m_checks.push_back(m_now);
        return device;
    }
    // The wait thread starts before the main thread stores Ready; a real second
    // is ample for that store, so the first fake second waits for it.
    void sleep(std::chrono::seconds duration) override
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::ranges::any_of(m_changes, [](auto const& c) { return c.driver == CameraDriver::Ready; });
        });
        m_now += int(duration.count());
    }
    // The change is stored under the lock and waiters are woken after it is released.
    void set_driver(CameraDriver driver, std::optional<std::string> message) override
    {
        {
            std::lock_guard lock(m_lock);
            m_changes.push_back({ driver, std::move(message), m_now });
        }
        m_changed.notify_all();
    }

    // Both readers return copies taken under the lock, since the wait thread may still be writing.
    std::vector<DriverChange> changes() const
    {
        std::lock_guard lock(m_lock);
        return m_changes;
    }
    std::vector<int> checks() const
    {
        std::lock_guard lock(m_lock);
        return m_checks;
    }
    std::atomic<int> requests { 0 };

private:
    // mutable so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_now { 0 };
    std::vector<DriverChange> m_changes;
    std::vector<int> m_checks;
};

// Each test gets its own bundle and extension state folder, no policy and macOS 14.6.1.
class Installation : public ::testing::Test {
protected:
    Installation()
    {
        // The bundle's program only sleeps for ten minutes, so it stays alive while the test runs.
        test_support::write_text(m_folder.path() / "sleeper", "#!/bin/sh\nexec sleep 600\n");
        std::filesystem::permissions(m_folder.path() / "sleeper", std::filesystem::perms(0755));
        auto const app = test_support::make_bundle(QUILLANE_BUNDLE_METADATA_DIR, m_folder.path() / "Zelvora.app", "1.1.0", m_folder.path() / "sleeper");
        ::setenv("PLATFORM_MAIN_BUNDLE", app.c_str(), 1);
        ::setenv("PLATFORM_SYSEXT_DIR", state().c_str(), 1);
        ::unsetenv("PLATFORM_SYSEXT_POLICY");
        SystemRoot::set_version("14.6.1");
    }
    ~Installation() override
    {
        // Stops an extension left running by the test, allowing 5 s.
        if (auto const running = sysext::find_running(state(), extension_identifier)) {
            EXPECT_TRUE(sysext::stop(*running, std::chrono::seconds(5)));
        }
    }

    std::filesystem::path state() const { return m_folder.path() / "state"; }

    // Records a request from /Applications and approves it, so the first activation is answered
    // without asking the user.
    void approve_in_advance()
    {
        auto const store = sysext::ApprovalStore::open(state());
        ASSERT_TRUE(store && store->record_request(extension_identifier, "/Applications/Zelvora.app") && store->approve(extension_identifier));
    }

    // Each poll first runs the queued main-queue work and then checks done, so outcomes only reach
    // the host while a test is serving.
    bool serve_until(std::function<bool()> done)
    {
        return eventually([&] { SystemRoot::main_queue()->run_pending(); return done(); });
    }

    test_support::TemporaryFolder m_folder;
    std::shared_ptr<RecordingHost> m_host { std::make_shared<RecordingHost>() };
};

TEST_F(Installation, approval_needed_then_given_reports_two_states)
{
    m_host->device = true;
    quillane_desktop::install::install_driver(m_host);
    // install_driver returns before any answer, because the outcome waits on the main queue.
    EXPECT_TRUE(m_host->changes().empty()) << "nothing changes before the system answers";
    ASSERT_TRUE(serve_until([&] { return m_host->changes().size() == 1; }));

    auto const store = sysext::ApprovalStore::open(state());
    // Approving in the store makes the system give a second answer.
    ASSERT_TRUE(store && store->approve(extension_identifier));
    ASSERT_TRUE(serve_until([&] { return m_host->changes().size() == 2 && !m_host->checks().empty(); }));
    // Both changes happen at fake second 0: the device is present, so no sleep moves the clock.
    EXPECT_EQ(m_host->changes(), (std::vector<DriverChange> { { CameraDriver::NeedsApproval, std::string(older_text), 0 }, { CameraDriver::Ready, std::nullopt, 0 } }));
    // The device is there at the first check: no further change.
    EXPECT_EQ(m_host->checks(), std::vector<int> { 0 });
}

TEST_F(Installation, activation_without_a_device_turns_into_needs_reboot_after_twenty_checks)
{
    approve_in_advance();
    quillane_desktop::install::install_driver(m_host);
    // Without a device the wait checks once a fake second: checks at 0 through 19, 20 in all, then
    // NeedsReboot at second 20.
    ASSERT_TRUE(serve_until([&] { return m_host->changes().size() == 2; }));
    EXPECT_EQ(m_host->changes(), (std::vector<DriverChange> {
                                     { CameraDriver::Ready, std::nullopt, 0 },
                                     { CameraDriver::NeedsReboot, "Restart your Mac to finish installing the Zelvora Camera update.", 20 },
                                 }));
    std::vector<int> expected_checks;
    for (int second = 0; second < 20; ++second)
        expected_checks.push_back(second);
    EXPECT_EQ(m_host->checks(), expected_checks);
}

TEST_F(Installation, system_answers_map_to_driver_states)
{
    struct Case {
        char const* policy;
        std::string_view macos;
        DriverChange expected;
        char const* logged; // the outcome's line, which carries a failure's reason
    };
    Case const cases[] = {
        { "reboot", "14.6.1", { CameraDriver::NeedsReboot, "Restart your Mac to finish installing Zelvora Camera.", 0 }, "info camera extension: NeedsReboot" },
        { "fail:", "14.6.1", { CameraDriver::Failed, "", 0 }, "info camera extension: Failed" },
        { "fail:Extension blocked \"by policy\"", "14.6.1", { CameraDriver::Failed, "Extension blocked \"by policy\"", 0 },
            "info camera extension: Failed: Extension blocked \"by policy\"" },
    };
    approve_in_advance();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy);
        ::setenv("PLATFORM_SYSEXT_POLICY", c.policy, 1);
        test_support::LogRecorder recorder("quillane_desktop");
        // A fresh host for each case, so every case sees only its own changes.
        auto host = std::make_shared<RecordingHost>();
        quillane_desktop::install::install_driver(host);
        ASSERT_TRUE(serve_until([&] { return !host->changes().empty(); }));
        EXPECT_EQ(host->changes(), std::vector<DriverChange> { c.expected });
        // None of these outcomes starts the device wait, so there are no checks.
        EXPECT_TRUE(host->checks().empty());
        // "fail:" with no reason logs just "Failed"; a reason is appended after a colon and kept
        // word for word, quotes included.
        EXPECT_EQ(recorder.lines(), std::vector<std::string> { c.logged });
    }
    // On macOS 15 and later the approval text points to the extensions page.
    ::unsetenv("PLATFORM_SYSEXT_POLICY");
    SystemRoot::set_version("15.0");
    // The outcome handler is called directly with no system request, to show that on 15.0 the
    // approval text comes from the newer pane.
    quillane_desktop::install::OnActivationOutcome const on_outcome { m_host };
    on_outcome(vcam_core::Activation::NeedsUserApproval, "needs user approval");
    EXPECT_EQ(m_host->changes(), (std::vector<DriverChange> { { CameraDriver::NeedsApproval, std::string(newer_text), 0 } }));
}

TEST_F(Installation, outside_applications_asks_to_move_and_makes_no_request)
{
    m_host->applications = false;
    // The check happens before any request: the change is there at once, with no main-queue work
    // to run.
    quillane_desktop::install::install_driver(m_host);
    EXPECT_EQ(m_host->changes(), (std::vector<DriverChange> { { CameraDriver::MoveToApplications, "Move Zelvora.app to the Applications folder to enable Zelvora Camera.", 0 } }));
    EXPECT_EQ(m_host->requests, 0);
    EXPECT_FALSE(SystemRoot::main_queue()->has_pending());
}

}
