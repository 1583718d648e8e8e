// Start-up and the main window of the real Zelvora executable under an X
// server: the address it loads, closing and the still-running notice, a second
// launch, new-window requests, and relocation from a bundle outside
// Applications (a test system root with the build's Zelvora.app copied in).

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "../support/eventually.h"
#include "../support/files.h"
#include "desktop_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::DesktopApp;
using desktop_test::Json;
using desktop_test::value_of;
using desktop_test::Launch;
using test_support::eventually;

// value_of unwraps the shell's reply. marker is the file under the work folder's data directory
// whose presence means the close notice was already shown.
Json dialogs(DesktopApp& app) { return value_of(app.shell().dialogs()); }
bool visible(DesktopApp& app) { return value_of(app.shell().is_visible("main")); }
fs::path marker(DesktopApp& app) { return app.work() / "data/io.quillane.desktop/closed-once"; }

// The dialogs that are open once `limit` has passed with at least one, or none.
Json wait_for_dialog(DesktopApp& app, std::chrono::milliseconds limit = 30s)
{
    // What the last poll saw is returned, so when the limit passes with no dialog open the caller
    // gets an empty array. Callers pass a short limit to check that no dialog appears.
    Json shown = Json::array();
    eventually([&] { shown = dialogs(app); return !shown.empty(); }, limit);
    return shown;
}

void close_main(DesktopApp& app)
{
    // The close call must succeed, and the main window must then be hidden within eventually's
    // default limit. An ASSERT here ends only this helper.
    auto closed = app.shell().close_window("main");
    ASSERT_TRUE(closed) << closed.error().message();
    ASSERT_TRUE(eventually([&] { return !visible(app); })) << "closing hides the window";
}

TEST(StartupWindow, loads_the_address_logs_only_its_host_and_the_first_close_explains_once)
{
    // The address carries a query token, so the log checks below can tell the host alone apart
    // from the whole address.
    DesktopApp app(Launch { .environment = { "QUILLANE_WEB_URL=http://localhost:3000/?token=page-secret" } });
    ASSERT_TRUE(app.started());
    EXPECT_EQ(value_of(app.shell().url()), "http://localhost:3000/?token=page-secret");
    // The log shows the host only, in its Some("localhost") form, and the next check shows the
    // token never reaches the log.
    EXPECT_NE(app.log().find(R"(info quillane_desktop: loading Some("localhost"))"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find("page-secret"), std::string::npos) << "the whole address is not logged";
    EXPECT_TRUE(visible(app));

    // On the first close there is exactly one info dialog with a single OK button, and the marker
    // then holds "1".
    close_main(app);
    auto shown = wait_for_dialog(app);
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    EXPECT_EQ(shown[0]["kind"], "info");
    EXPECT_EQ(shown[0]["title"], "Zelvora is still running");
    EXPECT_EQ(shown[0]["message"],
        "Zelvora is still running, so your session and Zelvora Camera keep working.\n\n"
        "Use the Zelvora icon in the menu bar to open it again or to quit.");
    EXPECT_EQ(shown[0]["buttons"], Json::array({ "OK" }));
    EXPECT_EQ(test_support::read_file(marker(app)), "1");
    // Only this user's to read, also where homes are open to everyone.
    EXPECT_EQ(fs::status(marker(app).parent_path()).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(marker(app)).permissions(), fs::perms(0600));
    // Answering true stands for pressing OK. wait(0ms) polls without blocking, and getting no exit
    // status back means the process is still alive.
    ASSERT_TRUE(app.shell().answer_dialog(shown[0]["id"].get<int64_t>(), true));
    EXPECT_TRUE(!app.process().wait(0ms)) << "the application keeps running";

    // Back through the Dock; the next close only hides.
    ASSERT_TRUE(app.shell().reopen());
    ASSERT_TRUE(eventually([&] { return visible(app); }));
    close_main(app);
    // After the reopen the marker exists, so a short 1.5 s limit is enough to show that no dialog
    // follows the second close.
    EXPECT_TRUE(wait_for_dialog(app, 1500ms).empty());
    // The page is still asked a question after the close, to show that hiding did not unload it.
    EXPECT_TRUE(app.call("vcam_status").ok) << "the page still answers while hidden";
}

TEST(StartupWindow, a_marker_of_any_kind_means_the_notice_was_shown)
{
    struct Case {
        char const* why;
        void (*make)(fs::path const&);
    };
    Case const cases[] = {
        { "a directory", [](fs::path const& path) { fs::create_directories(path); } },
        { "an empty file", [](fs::path const& path) { test_support::write_file(path, ""); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        DesktopApp app;
        ASSERT_TRUE(app.started());
        // The marker is made after start but before the first close, so the notice is judged at
        // close time by the marker's presence alone, whatever its type or content.
        c.make(marker(app));
        close_main(app);
        EXPECT_TRUE(wait_for_dialog(app, 1500ms).empty());
    }
}

TEST(StartupWindow, a_marker_that_cannot_be_written_does_not_keep_the_notice_back)
{
    DesktopApp app;
    ASSERT_TRUE(app.started());
    // The data directory's place is taken by a file: neither it nor the marker can be made.
    fs::remove_all(app.work() / "data/io.quillane.desktop");
    test_support::write_file(app.work() / "data/io.quillane.desktop", "not a folder");
    // Each close shows the notice because nothing can be recorded, so every close counts as the
    // first. Each round answers, reopens and waits for the window so that the next close starts
    // from a visible window.
    for (int close = 0; close < 2; ++close) {
        SCOPED_TRACE(close);
        close_main(app);
        auto shown = wait_for_dialog(app);
        ASSERT_EQ(shown.size(), 1u);
        ASSERT_TRUE(app.shell().answer_dialog(shown[0]["id"].get<int64_t>(), true));
        ASSERT_TRUE(app.shell().reopen());
        ASSERT_TRUE(eventually([&] { return visible(app); }));
    }
}

TEST(StartupWindow, a_second_launch_brings_the_window_back_and_ends)
{
    DesktopApp app;
    ASSERT_TRUE(app.started());
    close_main(app);

    // A second process of the same executable gets the first one's environment, so it shares its
    // folders. It must exit 0 within 30 s, while the first instance shows its window again and
    // keeps running.
    test_support::ChildProcess second({ .argv = { DESKTOP_EXECUTABLE }, .environment = app.environment() });
    EXPECT_EQ(second.wait(30s), 0);
    EXPECT_TRUE(eventually([&] { return visible(app); }));
    EXPECT_TRUE(!app.process().wait(0ms));
}

TEST(StartupWindow, new_window_requests_reach_the_browser_only_for_web_mail_and_phone_addresses)
{
    // The opener's default handler, recording what it was given.
    char pattern[] = "/tmp/opener-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. The script appends its first argument to `opened`, so
    // each hand-off to the default handler leaves one line.
    fs::path const bin = ::mkdtemp(pattern);
    auto const opened = bin / "opened";
    test_support::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + test_support::shell_quoted(opened.string()) + "\n", fs::perms(0755));
    // With the folder first on PATH, the application finds this xdg-open before any other.
    DesktopApp app(Launch { .environment = { "PATH=" + bin.string() + ":" + std::getenv("PATH") } });
    ASSERT_TRUE(app.started());
    // The windows are taken before the scripts run, so the end can check that none was added.
    auto const windows_before = value_of(app.shell().visible_toplevels());

    struct Case {
        char const* script;
        char const* opened; // nothing when refused
    };
    // Allowed are https, mailto and a _blank link back to the local http address. Refused are file
    // addresses and an unknown scheme, whether they come through window.open or a clicked link.
    Case const cases[] = {
        { "window.open('https://docs.zelvora.example/help')", "https://docs.zelvora.example/help" },
        { "window.open('mailto:help@zelvora.example')", "mailto:help@zelvora.example" },
        { "window.open('file:///etc/passwd')", nullptr },
        { "window.open('file:///usr/bin/xterm')", nullptr },
        { "window.open('zoommtg://join?confno=1')", nullptr },
        { "Object.assign(document.createElement('a'), { href: 'file:///etc/hostname', target: '_blank' }).click()", nullptr },
        { "Object.assign(document.createElement('a'), { href: 'http://localhost:3000/elsewhere', target: '_blank' }).click()", "http://localhost:3000/elsewhere" },
    };
    std::multiset<std::string> expected;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        // "return true;" is added so that eval has a value to return for every script.
        auto ran = app.shell().eval(std::string(c.script) + "; return true;");
        EXPECT_TRUE(ran) << ran.error().message();
        // Only allowed cases add a line to expect; a refused case must leave nothing behind.
        if (c.opened)
            expected.insert(c.opened);
    }
    // The recorded lines are read again on every call. Comparing multisets ignores the order the
    // handler ran in but still counts duplicates.
    auto recorded = [&] {
        std::multiset<std::string> lines;
        std::istringstream text(test_support::read_file(opened));
        for (std::string line; std::getline(text, line);)
            lines.insert(line);
        return lines;
    };
    EXPECT_TRUE(eventually([&] { return recorded() == expected; }, 10s));
    // Nothing more arrives late, and the application opened no window of its own.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(recorded(), expected);
    EXPECT_EQ(value_of(app.shell().visible_toplevels()), windows_before);
    // The main page is still at its starting address, so neither window.open nor the clicked links
    // navigated it.
    EXPECT_EQ(value_of(app.shell().url()), "http://localhost:3000/");
    fs::remove_all(bin);
}

TEST(StartupWindow, an_address_that_does_not_parse_stops_the_application_before_its_window)
{
    // Neither value parses as an address: one is empty and the other is a bare path. The process
    // must exit nonzero within 60 s with the parse message and must never log "loading ".
    for (std::string const value : { "", "/streaming" }) {
        SCOPED_TRACE(value);
        // No wait for readiness, since no window or shell is expected to come up.
        DesktopApp app(Launch { .environment = { "QUILLANE_WEB_URL=" + value }, .wait_until_ready = false });
        auto status = app.process().wait(60s);
        ASSERT_TRUE(status) << app.log();
        EXPECT_NE(*status, 0);
        EXPECT_NE(app.log().find("QUILLANE_WEB_URL must be a URL: "), std::string::npos) << app.log();
        EXPECT_EQ(app.log().find("loading "), std::string::npos) << app.log();
    }
}

TEST(StartupWindow, a_context_that_cannot_be_built_ends_with_101_before_the_shell_exists)
{
    // This separate executable from the build is expected to exit with status 101 and log the
    // context failure message.
    DesktopApp app(Launch { .executable = BROKEN_CONTEXT_DESKTOP, .environment = {}, .wait_until_ready = false });
    EXPECT_EQ(app.process().wait(60s), 101) << app.log();
    EXPECT_NE(app.log().find("the generated application context failed"), std::string::npos) << app.log();
    // The shell was never built: no control path, no single-instance socket, no window.
    EXPECT_FALSE(fs::exists(app.work() / "control/socket"));
    EXPECT_TRUE(fs::is_empty(app.work() / "run")) << "the runtime directory holds nothing of the shell";
    EXPECT_EQ(app.log().find("loading "), std::string::npos);
}

// ---- relocation: the build's bundle in a test system root ----

class StartupRelocation : public ::testing::Test {
protected:
    // PREPARE_SYSROOT fills the temporary root. The build's bundle is copied under a Downloads
    // path in it, so the app starts outside Applications. A recursive copy into an existing
    // directory copies the bundle's contents, and run is made 0700.
    void SetUp() override
    {
        char pattern[] = "/tmp/startup-root-XXXXXX";
        m_root = ::mkdtemp(pattern);
        ASSERT_EQ(std::system(fmt::format("'{}' '{}'", PREPARE_SYSROOT, m_root.string()).c_str()), 0);
        m_downloaded = m_root / "Users/me/Downloads/Zelvora.app";
        fs::create_directories(m_downloaded);
        fs::copy(QUILLANE_APP_BUNDLE, m_downloaded, fs::copy_options::recursive);
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all);
    }
    void TearDown() override
    {
        // A copy started from Applications is nobody's child here: end it by its pid.
        for (auto pid : pids_running(m_root / "Applications/Zelvora.app/Contents/MacOS/Zelvora"))
            ::kill(pid, SIGKILL);
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Processes are found by the target of each /proc/<pid>/exe link. Entries whose link cannot be
    // read are skipped through the error code, so stoi only runs on entries whose exe link
    // matched.
    static std::vector<pid_t> pids_running(fs::path const& executable)
    {
        std::vector<pid_t> pids;
        for (auto const& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            auto const exe = fs::read_symlink(entry.path() / "exe", error);
            if (!error && exe == executable)
                pids.push_back(std::stoi(entry.path().filename().string()));
        }
        return pids;
    }

    // The system root, runtime folder and sysext folder all sit under m_root. The opener is
    // /bin/true, which does nothing and exits 0.
    Launch launch_downloaded()
    {
        return Launch {
            .executable = m_downloaded / "Contents/MacOS/Zelvora",
            .environment = {
                "PLATFORM_SYSROOT=" + m_root.string(),
                "PLATFORM_RUNDIR=" + (m_root / "run").string(),
                "PLATFORM_SYSEXT_DIR=" + (m_root / "sysext").string(),
                "PLATFORM_OPENER=/bin/true",
            },
        };
    }

    fs::path m_root;
    fs::path m_downloaded;
};

TEST_F(StartupRelocation, a_copy_into_applications_relaunches_there_without_a_window_of_its_own)
{
    auto launch = launch_downloaded();
    // There is no wait for readiness: the downloaded copy is expected to exit without ever showing
    // a window.
    launch.wait_until_ready = false;
    DesktopApp app(launch);

    // Polled: the copy started from Applications keeps the output open, so a
    // longer wait would only wait for that to end.
    ASSERT_TRUE(eventually([&] { return app.process().wait(0ms).has_value(); }, 60s)) << app.log();
    // The downloaded copy relocated and ended with status 0.
    EXPECT_EQ(app.process().wait(0ms), 0);
    // Read at once: the copy in Applications starts a second later and logs to the same place.
    auto const first_log = app.log();
    EXPECT_NE(first_log.find("moved to /Applications/Zelvora.app; relaunching"), std::string::npos) << first_log;
    EXPECT_EQ(first_log.find("loading "), std::string::npos) << "no window: " << first_log;

    // The copy in Applications comes up with the window.
    ASSERT_TRUE(app.connect_shell());
    EXPECT_TRUE(eventually([&] { return app.shell().is_visible("main").value_or(false); }, 60s));
    EXPECT_EQ(pids_running(m_root / "Applications/Zelvora.app/Contents/MacOS/Zelvora").size(), 1u);
    // Quitting through the tray ends that copy; TearDown still kills any that is left.
    ASSERT_TRUE(app.shell().select_tray_item("quit"));
}

TEST_F(StartupRelocation, a_failed_copy_starts_everything_then_explains_the_manual_move)
{
    // The test root's ditto is replaced by a script that exits 1, so the copy into Applications
    // fails.
    fs::remove(m_root / "usr/bin/ditto");
    test_support::write_file(m_root / "usr/bin/ditto", "#!/bin/sh\nexit 1\n", fs::perms(0755));
    DesktopApp app(launch_downloaded());
    ASSERT_TRUE(app.started());

    // Even after the failed copy the window and the tray come up, and then a single dialog
    // explains how to move the app by hand.
    EXPECT_TRUE(visible(app));
    EXPECT_FALSE(value_of(app.shell().tray_menu()).empty()) << "the tray is there";
    auto shown = wait_for_dialog(app);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["title"], "Move Zelvora to Applications");
    // Installation ran before the notice: outside Applications it only records the state.
    auto status = app.call("vcam_status");
    ASSERT_TRUE(status.ok) << status.error;
    // The camera's state is recorded as move_to_applications, and nothing was created under
    // Applications.
    EXPECT_EQ(status.value["driver"], "move_to_applications");
    EXPECT_FALSE(fs::exists(m_root / "Applications/Zelvora.app"));
}

}
