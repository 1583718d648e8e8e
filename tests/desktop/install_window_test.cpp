// Camera-extension installation as the page meets it: the build's Zelvora.app
// in a test system root, the real executable in its window, activation
// through the system-extension stand-in (approved with the approval tool, as
// a user does in System Settings), and the page's vcam_install in each driver
// state, inside Applications and outside.

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <sstream>
#include <thread>

#include <platform/sysext/extension_process.h>

#include "../support/eventually.h"
#include "../support/files.h"
#include "../support/local_http.h"
#include "desktop_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::DesktopApp;
using desktop_test::driver_becomes;
using desktop_test::Event;
using desktop_test::Json;
using desktop_test::Launch;
using desktop_test::value_of;
using test_support::eventually;

constexpr auto extension_identifier = "io.quillane.desktop.camera";
constexpr auto approval_url = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

class InstallWindow : public ::testing::Test {
protected:
    InstallWindow()
    {
        char pattern[] = "/tmp/install-window-XXXXXX";
        m_root = ::mkdtemp(pattern);
        EXPECT_EQ(std::system(fmt::format("'{}' '{}' --macos-version 15.1", PREPARE_SYSROOT, m_root.string()).c_str()), 0);
        fs::create_directories(m_root / "run");
        // The desktop's default handler, recording what it is given.
        test_support::write_file(m_root / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> " + test_support::shell_quoted((m_root / "opened").string()) + "\n",
            fs::perms(0755));
        // What the approval tool sees: the same platform.
        ::setenv("PLATFORM_RUNDIR", (m_root / "run").c_str(), 1);
        ::setenv("PLATFORM_SYSEXT_DIR", (m_root / "sysext").c_str(), 1);
    }
    ~InstallWindow() override
    {
        if (auto const running = platform::sysext::find_running(m_root / "sysext", extension_identifier)) {
            EXPECT_TRUE(platform::sysext::stop(*running, 5s));
        }
        // A copy started from Applications is nobody's child here: end it by its pid.
        for (auto const& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            if (fs::read_symlink(entry.path() / "exe", error) == applications_bundle() / "Contents/MacOS/Zelvora")
                ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path applications_bundle() const { return m_root / "Applications/Zelvora.app"; }
    fs::path downloaded_bundle() const { return m_root / "Users/me/Downloads/Zelvora.app"; }

    Launch launch_from(fs::path const& bundle, std::vector<std::string> more = {})
    {
        fs::create_directories(bundle);
        fs::copy(QUILLANE_APP_BUNDLE, bundle, fs::copy_options::recursive);
        Launch launch {
            .executable = bundle / "Contents/MacOS/Zelvora",
            .environment = {
                "PLATFORM_SYSROOT=" + m_root.string(),
                "PLATFORM_RUNDIR=" + (m_root / "run").string(),
                "PLATFORM_SYSEXT_DIR=" + (m_root / "sysext").string(),
                "PLATFORM_OPENER=/bin/true",
                "PATH=" + (m_root / "bin").string() + ":" + std::getenv("PATH"),
            },
        };
        for (auto& entry : more)
            launch.environment.push_back(std::move(entry));
        return launch;
    }

    std::vector<std::string> opened() const
    {
        std::vector<std::string> lines;
        std::istringstream text(test_support::read_file(m_root / "opened"));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    void approve()
    {
        EXPECT_EQ(std::system(fmt::format("'{}' approve {} 2>&1", QUILLANE_SYSEXT_APPROVAL, extension_identifier).c_str()), 0);
    }

    fs::path m_root;
};

// The page may have missed events sent before it listened: it asks.
// Each activation outcome is logged once: how many answers the system gave.
std::size_t outcomes_logged(DesktopApp& app, std::string const& log_name)
{
    auto const log = app.log();
    auto const line = "camera extension: " + log_name + "\n";
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    return count;
}

auto status_event_with_driver(std::string driver)
{
    return [driver](Event const& event) { return event.name == "vcam-status" && event.payload["driver"] == driver; };
}

TEST_F(InstallWindow, a_driver_change_reaches_the_page_and_the_tray_and_an_unchanged_one_is_sent_again)
{
    DesktopApp app(launch_from(applications_bundle()));
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(driver_becomes(app, "needs_approval")) << app.log();
    ASSERT_TRUE(app.call("tray_update", { { "state", Json::parse(R"({"status":"backstage","busy":false,"activePersonaId":null,"personas":[]})") } }).ok);

    // The user allows the extension: the system's answer reaches the page unasked.
    auto const from = app.events().size();
    approve();
    auto ready = app.wait_event(status_event_with_driver("ready"), from, 60s);
    ASSERT_TRUE(ready) << app.log();
    auto const event = app.events()[*ready].payload;
    EXPECT_EQ(event["driverMessage"], nullptr);
    EXPECT_EQ(event, app.call("vcam_status").value) << "the event carries the whole status, as the reply does";
    auto const menu = value_of(app.shell().tray_menu());
    ASSERT_GE(menu.size(), 2u) << menu.dump();
    EXPECT_EQ(menu[0]["text"], "Session: backstage");
    EXPECT_EQ(menu[1]["text"], "Zelvora Camera: placeholder");

    // Installing again while ready asks the system again; its answer, the
    // same as before, is sent again.
    auto const answers = outcomes_logged(app, "Ready");
    auto installed = app.call("vcam_install");
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(installed.value["driver"], "ready");
    auto again = app.wait_event(status_event_with_driver("ready"), *ready + 1, 60s);
    ASSERT_TRUE(again) << app.log();
    EXPECT_EQ(app.events()[*again].payload, event);
    EXPECT_TRUE(eventually([&] { return outcomes_logged(app, "Ready") == answers + 1; }));
}

TEST_F(InstallWindow, install_while_approval_is_needed_opens_the_approval_pane_and_asks_nothing_new)
{
    DesktopApp app(launch_from(applications_bundle()));
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(driver_becomes(app, "needs_approval")) << app.log();
    ASSERT_EQ(outcomes_logged(app, "NeedsApproval"), 1u) << app.log();
    auto const from = app.events().size();

    auto installed = app.call("vcam_install");
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(installed.value["driver"], "needs_approval");
    EXPECT_TRUE(eventually([&] { return opened() == std::vector<std::string> { approval_url }; }, 10s));
    // A new request would be answered "needs approval" again at once.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(outcomes_logged(app, "NeedsApproval"), 1u) << app.log();
    EXPECT_FALSE(app.wait_event(status_event_with_driver("needs_approval"), from, 0ms));
}

TEST_F(InstallWindow, install_after_a_failed_activation_asks_the_system_again)
{
    DesktopApp app(launch_from(applications_bundle(), { "PLATFORM_SYSEXT_POLICY=fail:Extension blocked by policy" }));
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(driver_becomes(app, "failed")) << app.log();
    auto const from = app.events().size();

    auto installed = app.call("vcam_install");
    ASSERT_TRUE(installed.ok) << installed.error;
    auto failed = app.wait_event(status_event_with_driver("failed"), from, 60s);
    ASSERT_TRUE(failed) << app.log();
    EXPECT_EQ(app.events()[*failed].payload["driverMessage"], "Extension blocked by policy");
    EXPECT_EQ(outcomes_logged(app, "Failed: Extension blocked by policy"), 2u) << app.log();
    EXPECT_TRUE(opened().empty());
}

// Outside Applications vcam_install moves the bundle: a copy that fails
// explains the manual move again; one that works relaunches from there.
TEST_F(InstallWindow, install_outside_applications_explains_a_failed_move_or_relaunches)
{
    auto const ditto = m_root / "usr/bin/ditto";
    fs::rename(ditto, m_root / "ditto.working");
    test_support::write_file(ditto, "#!/bin/sh\nexit 1\n", fs::perms(0755));
    std::optional<DesktopApp> app(std::in_place, launch_from(downloaded_bundle()));
    ASSERT_TRUE(app->started());
    Json shown;
    ASSERT_TRUE(eventually([&] { shown = value_of(app->shell().dialogs()); return shown.size() == 1; }, 30s));
    ASSERT_TRUE(app->shell().answer_dialog(shown[0]["id"].get<int64_t>(), true));
    ASSERT_TRUE(eventually([&] { return value_of(app->shell().dialogs()).empty(); }));

    auto installed = app->call("vcam_install");
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(installed.value["driver"], "move_to_applications");
    ASSERT_TRUE(eventually([&] { shown = value_of(app->shell().dialogs()); return shown.size() == 1; }, 30s)) << "the manual-move notice again";
    EXPECT_EQ(shown[0]["title"], "Move Zelvora to Applications");
    ASSERT_TRUE(app->shell().answer_dialog(shown[0]["id"].get<int64_t>(), true));
    EXPECT_FALSE(app->process().wait(1s)) << "still running";
    EXPECT_EQ(outcomes_logged(*app, "NeedsApproval") + outcomes_logged(*app, "Ready"), 0u) << "no activation was asked for";

    // The process ends with the page's call unanswered: the call is sent from
    // a thread of its own, which ends when the page's server goes.
    fs::rename(m_root / "ditto.working", ditto);
    std::thread sender([] { (void)test_support::http_request("127.0.0.1", 3000, "POST", "/test/call", R"({"cmd":"vcam_install","args":{}})"); });
    // Polled: the copy started from Applications keeps the output open, and
    // a longer wait would wait for that too.
    EXPECT_TRUE(eventually([&] { return app->process().wait(0ms).has_value(); }, 60s)) << app->log();
    EXPECT_EQ(app->process().wait(0ms), 0);
    EXPECT_NE(app->log().find("moved to /Applications/Zelvora.app; relaunching"), std::string::npos) << app->log();
    app.reset();
    sender.join();
}

}
