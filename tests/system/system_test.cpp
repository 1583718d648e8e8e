/*
 * Tests the platform's system view against a prepared root: a global test environment builds one
 * root per process with a preparation program, sets PLATFORM_SYSROOT to it and removes it at the
 * end. The tests write files under that root and run commands by their macOS paths (plutil, ditto,
 * open, sh, sw_vers, hdiutil), checking what the commands print, how they end and what changes in
 * the root, and how replace_by_rename swaps a staged folder in. All tests share the one root, so
 * each uses its own file names.
 */
#include <platform/system/system.h>

#include <tests/support/files.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using platform::system::Command;

namespace {

// The whole test process sees one prepared system root, as the desktop would.
fs::path const& sysroot()
{
    // The static is built once, on the first call, whether that comes from SetUp or from a test.
    static fs::path const root = [] {
        // The process id keeps parallel test processes apart; remove_all clears a folder left by
        // an earlier process with the same id.
        auto path = fs::temp_directory_path() / fmt::format("system-test-{}", ::getpid());
        fs::remove_all(path);
        // Paths go in single quotes for the shell; the version given here is what sw_vers prints
        // in a later test.
        std::string command = fmt::format("'{}' '{}' --macos-version 13.6.1", PREPARE_SYSROOT, path.string());
        if (std::system(command.c_str()) != 0)
            std::abort();
        ::setenv("PLATFORM_SYSROOT", path.c_str(), 1);
        return path;
    }();
    return root;
}

class SystemRoot : public ::testing::Environment {
public:
    void SetUp() override { sysroot(); }
    // sysroot() returns the cached path here, so the same folder is removed.
    void TearDown() override { fs::remove_all(sysroot()); }
};
// Registered during static initialization, so the environment is in place before any test runs;
// gtest takes ownership of the pointer.
auto* const environment = ::testing::AddGlobalTestEnvironment(new SystemRoot);

// A minimal plist with the executable name and the short version string, for example the "1.2.0"
// that plutil extracts below.
std::string info_plist(std::string_view version)
{
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>Zelvora</string>
<key>CFBundleShortVersionString</key><string>{}</string>
</dict></plist>
)",
        version);
}

// Polls every 10 ms for at most 3000 rounds, about 30 seconds, because the path may appear only
// after the starting command has returned; the final check decides.
bool eventually_exists(fs::path const& path)
{
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

}

TEST(SystemView, macos_paths_resolve_under_the_root)
{
    // Absolute macOS paths map below the root; relative paths come back unchanged.
    EXPECT_EQ(platform::system::host_path("/Applications/Zelvora.app"), sysroot() / "Applications/Zelvora.app");
    EXPECT_EQ(platform::system::host_path("relative/x"), fs::path("relative/x"));
    // This test program lives in the build tree, outside the view.
    auto exe = platform::system::current_exe();
    ASSERT_FALSE(exe);
    EXPECT_NE(exe.error().message().find("outside the system root"), std::string::npos);
}

TEST(SystemCommand, reports_start_failures_and_how_a_program_ended)
{
    auto missing = Command("/usr/bin/no-such-program").output();
    ASSERT_FALSE(missing);
    // output() and spawn_detached() both report the missing program as OS error 2 in this wording.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(Command("/usr/bin/no-such-program").spawn_detached().error().message(), "No such file or directory (os error 2)");

    auto exited = Command("/bin/sh").arg("-c").arg("echo out; echo err >&2; exit 3").output();
    ASSERT_TRUE(exited) << exited.error().message();
    EXPECT_EQ(exited->standard_output, "out\n");
    EXPECT_EQ(exited->standard_error, "err\n");
    EXPECT_EQ(platform::system::describe(exited->status), "exit status: 3");

    // The shell sends SIGKILL to itself, so the status carries a signal and no exit code.
    auto killed = Command("/bin/sh").arg("-c").arg("kill -KILL $$").status();
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->success());
    EXPECT_EQ(platform::system::describe(*killed), "signal: 9 (SIGKILL)");
    // A status with no exit code, signal 11 and the core flag set is described without running
    // anything.
    EXPECT_EQ(platform::system::describe({ std::nullopt, 11, true }), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(StandInPrograms, plutil_extracts_a_raw_value_or_fails)
{
    write_file(sysroot() / "Users/a/Info.plist", info_plist("1.2.0"));
    auto found = Command("/usr/bin/plutil").arg("-extract").arg("CFBundleShortVersionString").arg("raw").arg("-o").arg("-").arg("/Users/a/Info.plist").output();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->standard_output, "1.2.0\n");

    // A missing key and a missing file alike: the command runs (the Result holds a value) but
    // prints nothing and its status is a failure.
    for (auto const* file : { "/Users/a/Info.plist", "/Users/a/missing.plist" }) {
        SCOPED_TRACE(file);
        auto absent = Command("/usr/bin/plutil").arg("-extract").arg("NoSuchKey").arg("raw").arg("-o").arg("-").arg(file).output();
        ASSERT_TRUE(absent);
        EXPECT_EQ(absent->standard_output, "");
        EXPECT_FALSE(absent->status.success());
    }
}

TEST(StandInPrograms, ditto_copies_a_bundle_keeping_modes_and_links)
{
    auto source = sysroot() / "Volumes/Copy Source/Zelvora.app";
    write_file(source / "Contents/MacOS/Zelvora", "#!/bin/sh\n", fs::perms(0755));
    write_file(source / "Contents/Resources/data", "data", fs::perms(0600));
    // A relative link, to check that ditto copies it as a link and not as the file it points to.
    fs::create_symlink("../Resources/data", source / "Contents/MacOS/link");

    auto status = Command("/usr/bin/ditto").arg("/Volumes/Copy Source/Zelvora.app").arg("/Applications/Copied.app").status();
    ASSERT_TRUE(status && status->success());
    auto copy = sysroot() / "Applications/Copied.app";
    EXPECT_EQ(fs::status(copy / "Contents/MacOS/Zelvora").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(copy / "Contents/Resources/data").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::read_symlink(copy / "Contents/MacOS/link"), fs::path("../Resources/data"));
    // Reading through the copied link gives the copied data, so the relative target still resolves
    // inside the copy.
    EXPECT_EQ(read_file(copy / "Contents/MacOS/link"), "data");
}

TEST(StandInPrograms, open_starts_bundles_and_hands_folders_and_urls_to_the_opener)
{
    auto opened = sysroot() / "opened.txt";
    // The opener script appends its first argument to opened.txt, one line per call, so the order
    // of hand-overs can be checked.
    write_file(sysroot() / "opener", fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", opened.string()), fs::perms(0755));
    ::setenv("PLATFORM_OPENER", (sysroot() / "opener").c_str(), 1);

    auto bundle = sysroot() / "Applications/Started.app";
    auto marker = sysroot() / "started.txt";
    write_file(bundle / "Contents/Info.plist", info_plist("1.0"));
    write_file(bundle / "Contents/MacOS/Zelvora", fmt::format("#!/bin/sh\ntouch '{}'\n", marker.string()), fs::perms(0755));

    // open -n runs the bundle's executable, which touches the marker, possibly after open has
    // returned; hence the wait.
    ASSERT_TRUE(Command("/usr/bin/open").arg("-n").arg("/Applications/Started.app").status()->success());
    EXPECT_TRUE(eventually_exists(marker));

    ASSERT_TRUE(Command("/usr/bin/open").arg("-R").arg("/Applications/Started.app").status()->success());
    ASSERT_TRUE(Command("/usr/bin/open").arg("/Applications").status()->success());
    ASSERT_TRUE(Command("/usr/bin/open").arg("https://zelvora.example/help").status()->success());
    // Expected: -R on the bundle hands over the folder that contains it, the folder is handed over
    // as itself, both as host paths under the root, and the URL passes unchanged.
    auto expected = fmt::format("{0}/Applications\n{0}/Applications\nhttps://zelvora.example/help\n", sysroot().string());
    // Polls for up to about 30 seconds until all three lines are there.
    for (int i = 0; i < 3000 && read_file(opened) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(opened), expected);

    // A bundle that does not exist makes open fail.
    EXPECT_FALSE(Command("/usr/bin/open").arg("/Applications/Missing.app").status()->success());
}

TEST(StandInPrograms, sh_runs_the_views_programs_and_hdiutil_detaches_a_volume)
{
    // A volume name with a quote and spaces, quoted for the shell as the relaunch does.
    auto volume = sysroot() / "Volumes/Zelvora's 1.1 Beta";
    write_file(volume / "Zelvora.app/Contents/Info.plist", info_plist("1.1"));
    // '\'' closes the quote, adds an escaped apostrophe and reopens, so hdiutil receives the
    // volume name with its apostrophe and spaces.
    auto run = Command("/bin/sh").arg("-c").arg(R"('/usr/bin/sw_vers' -productVersion; '/usr/bin/hdiutil' detach -quiet '/Volumes/Zelvora'\''s 1.1 Beta')").output();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->standard_output, "13.6.1\n");
    EXPECT_TRUE(run->status.success()) << run->standard_error;
    // Detaching removes the volume's folder under the root.
    EXPECT_FALSE(fs::exists(volume));

    // A path outside the volumes is refused and left in place.
    auto outside = Command("/usr/bin/hdiutil").arg("detach").arg("/Users").status();
    EXPECT_FALSE(outside->success());
    EXPECT_TRUE(fs::exists(sysroot() / "Users"));
}

TEST(ReplaceByRename, puts_the_staged_folder_in_place_or_keeps_the_old_one)
{
    auto target = sysroot() / "Applications/Replaced.app";
    auto staged = sysroot() / "Applications/.Replaced.app.new";
    write_file(target / "old", "old");
    write_file(staged / "new", "new");

    // The staged folder takes the target's name and the old contents go.
    auto replaced = platform::system::replace_by_rename(staged, target);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_FALSE(replaced->leftover);
    EXPECT_EQ(read_file(target / "new"), "new");
    EXPECT_FALSE(fs::exists(target / "old"));
    EXPECT_FALSE(fs::exists(staged));
    // No aside folder named after the process id is left behind.
    EXPECT_FALSE(fs::exists(sysroot() / fmt::format("Applications/.Replaced.app.old-{}", ::getpid())));

    // The staged folder is gone: the rename into place fails and the current one stays.
    auto failed = platform::system::replace_by_rename(staged, target);
    ASSERT_FALSE(failed);
    // The error is the OS error for the missing staged folder, and the target keeps what it had.
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_file(target / "new"), "new");
    EXPECT_FALSE(fs::exists(sysroot() / fmt::format("Applications/.Replaced.app.old-{}", ::getpid())));
}
