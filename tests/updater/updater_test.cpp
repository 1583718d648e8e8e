/*
 * Exercises the updater end to end against a shared local update server: semantic version parsing
 * and ordering, checks against one or more endpoints, and download_and_install through
 * verification, unpacking and putting the new bundle in place of the old one. The Updater fixture
 * gives each test a fresh install folder holding a running bundle at 1.1.0, and a temporary folder
 * of its own set as TMPDIR; config() points the updater at that bundle and the server's public
 * key. A test publishes a release with server().publish, creates an Updater, calls check(), then
 * calls download_and_install on the update it found. Failures are injected through the globals in
 * update_test::faults, and each case clears what it set right after the call so it cannot reach
 * the next one. Tests that switch user or mount a file system run that part in a forked child and
 * skip themselves when not run as root.
 */
#include <platform/updater/updater.h>

#include "faults.h"
#include <tests/updater/update_server.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <fstream>
#include <map>
#include <set>

#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::updater::Version;

TEST(UpdaterVersion, parses_and_orders_semantic_versions)
{
    struct Ordered {
        char const* lower;
        char const* higher;
    };
    // Each row is checked in both directions. The rows cover numeric parts compared as numbers
    // (1.9 < 1.10), a pre-release below its release, a shorter pre-release below a longer one with
    // the same prefix, and a numeric identifier below an alphanumeric one ("2" < "alpha").
    Ordered const ordered[] = {
        { "1.1.0", "1.2.0" }, { "1.9.0", "1.10.0" }, { "1.1.9", "2.0.0" },
        { "2.0.0-rc.1", "2.0.0" }, { "2.0.0-alpha", "2.0.0-alpha.1" }, { "2.0.0-alpha.2", "2.0.0-alpha.10" },
        { "2.0.0-2", "2.0.0-alpha" }, { "2.0.0-alpha.beta", "2.0.0-beta" },
        // Beyond 64 bits: no bound on a numeric identifier.
        { "1.0.0-rc.18446744073709551615", "1.0.0-rc.18446744073709551616" }, { "1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000" },
    };
    for (auto const& row : ordered) {
        SCOPED_TRACE(fmt::format("{} < {}", row.lower, row.higher));
        auto lower = Version::parse(row.lower);
        auto higher = Version::parse(row.higher);
        // ASSERT rather than EXPECT, so a failed parse stops the row before the results are
        // dereferenced.
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(*lower, *higher);
        EXPECT_GT(*higher, *lower);
    }
    // Build metadata after '+' plays no part in equality.
    EXPECT_EQ(*Version::parse("1.2.0+build.7"), *Version::parse("1.2.0"));

    // Rejected inputs: empty, two or four core parts, a leading 'v', a leading zero in a core part
    // or in a numeric pre-release identifier, a non-numeric core part, nothing after '-' or '+',
    // an empty identifier between dots, and a leading space. Core numbers, unlike pre-release
    // identifiers, are bounded: the twenty-digit major is refused.
    for (auto const* bad : { "", "1.2", "1.2.0.1", "v1.2.0", "01.2.0", "1.2.x", "1.2.0-", "1.2.0-a..b", "1.2.0-01", "1.2.0+", " 1.2.0", "99999999999999999999.0.0" }) {
        SCOPED_TRACE(bad);
        auto parsed = Version::parse(bad);
        ASSERT_FALSE(parsed);
        // The message quotes the input exactly as given, including the empty and space-led ones.
        EXPECT_EQ(parsed.error().message(), fmt::format("\"{}\" is not a semantic version", bad));
    }
}

// Every test starts from one bundle at 1.1.0 alone in its folder, with the updater's temporary
// files kept in a folder of this test.
class Updater : public ::testing::Test {
protected:
    // The server is shared by all tests, so each test asks it for fresh folders and publishes the
    // release it needs.
    update_test::UpdateServer& server() { return update_test::UpdateServer::shared(); }

    void SetUp() override
    {
        m_folder = server().fresh_folder("install");
        m_bundle = m_folder / "Zelvora.app";
        // The bundle's version matches config().current_version, so anything published above 1.1.0
        // counts as an update.
        update_test::write_running_bundle(m_bundle, "1.1.0");
        // A temporary folder of this test's own, shared like /tmp.
        m_temporary = server().fresh_folder("tmp");
        // World-writable with the sticky bit, the mode of /tmp, so the updater meets the same
        // conditions as in the system temporary folder.
        fs::permissions(m_temporary, fs::perms(01777));
        // TMPDIR sends the updater's downloads here, where the stale-download test plants and
        // inspects them.
        m_tmpdir.emplace("TMPDIR", m_temporary.c_str());
    }
    // Drops the TMPDIR override at the end of each test.
    void TearDown() override { m_tmpdir.reset(); }

    platform::updater::Config config(std::string endpoint = {})
    {
        platform::updater::Config config;
        // An empty endpoint means the server's latest.json. Either way there is exactly one
        // endpoint, and tests that need several set endpoints themselves.
        config.endpoints = { endpoint.empty() ? server().url("latest.json") : endpoint };
        // The server's own key, so releases verify unless a case signs with another key or tampers
        // with one.
        config.pubkey = server().public_key();
        config.current_version = "1.1.0";
        config.bundle = m_bundle;
        return config;
    }

    // The bundle is as it was, and nothing else was left beside it.
    void expect_untouched()
    {
        EXPECT_EQ(update_test::read_file(m_bundle / "Contents/version"), "1.1.0");
        std::vector<std::string> names;
        // The folder must list exactly the bundle: any staging copy, old copy or lock left beside
        // it makes the comparison fail. With one entry expected, the order of directory_iterator
        // does not matter.
        for (auto const& entry : fs::directory_iterator(m_folder))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string> { "Zelvora.app" });
    }

    fs::path m_folder;
    fs::path m_bundle;
    fs::path m_temporary;
    std::optional<update_test::ScopedEnvironment> m_tmpdir;
};

TEST_F(Updater, finds_no_update_when_the_release_is_not_newer)
{
    // Equal, older, and a pre-release of the current version all count as not newer; 1.1.0-rc.1
    // sorts below 1.1.0.
    for (auto const* version : { "1.1.0", "1.0.9", "1.1.0-rc.1" }) {
        SCOPED_TRACE(version);
        server().publish({ .version = version });
        auto updater = platform::updater::Updater::create(config());
        ASSERT_TRUE(updater) << updater.error().message();
        auto update = updater->check();
        ASSERT_TRUE(update) << update.error().message();
        // A successful check with an empty optional means there is no update; an error would have
        // failed the assertion above.
        EXPECT_FALSE(update->has_value());
    }
}

TEST_F(Updater, installs_a_release_signed_with_either_algorithm)
{
    // Both signature forms must install: one over the BLAKE2b-512 hash of the archive, one over
    // the archive itself.
    for (bool prehashed : { true, false }) {
        SCOPED_TRACE(prehashed ? "ED: signature over the BLAKE2b-512 of the file" : "Ed: signature over the file");
        // The first pass installs 1.2.0, so the version file is set back to 1.1.0 before the
        // second.
        update_test::write_file(m_bundle / "Contents/version", "1.1.0");
        server().publish({ .version = "1.2.0", .prehashed = prehashed });

        auto update = platform::updater::Updater::create(config())->check();
        ASSERT_TRUE(update && update->has_value()) << (update ? "no update" : update.error().message());
        auto const& found = **update;
        EXPECT_EQ(found.current_version(), "1.1.0");
        EXPECT_EQ(found.version(), "1.2.0");
        EXPECT_EQ(found.notes(), "Fixes");
        EXPECT_EQ(found.pub_date(), std::nullopt);

        size_t received = 0;
        int finished = 0;
        // The progress callback receives each chunk's size, and its second argument is ignored
        // here; the second callback counts how often the install reports that it finished.
        auto installed = found.download_and_install([&](size_t chunk, uint64_t) { received += chunk; }, [&] { ++finished; });
        ASSERT_TRUE(installed) << installed.error().message();
        // The chunks add up to the archive's size, so every downloaded byte is reported exactly
        // once.
        EXPECT_EQ(received, fs::file_size(server().www() / "release.tar.gz"));
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(update_test::read_file(m_bundle / "Contents/version"), "1.2.0");
        EXPECT_EQ(update_test::read_file(m_bundle / "Contents/MacOS/current"), "1.2.0");
        // Only the owner's execute bit is checked, so the program stays runnable whatever else its
        // mode holds.
        EXPECT_EQ(fs::status(m_bundle / "Contents/MacOS/Zelvora").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), {}), 1) << "nothing but the bundle is left";
    }
}

TEST_F(Updater, installs_links_inside_the_bundle_and_plain_modes)
{
    // The "links" release holds symbolic links that stay inside the bundle, one reached through
    // another, and a hard link.
    server().publish({ .version = "1.2.0", .kind = "links" });
    auto update = platform::updater::Updater::create(config())->check();
    ASSERT_TRUE(update && update->has_value());
    auto installed = (*update)->download_and_install({}, {});
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(update_test::read_file(m_bundle / "Contents/Resources/through"), "1.2.0") << "through a link to the bundle and another link";
    // fs::equivalent is true only if both paths are the same file, so the hard link was recreated
    // rather than copied.
    EXPECT_TRUE(fs::equivalent(m_bundle / "Contents/Resources/version", m_bundle / "Contents/version")) << "one file, hard-linked";

    // Put back to 1.1.0 before the second release, as the other loops do before each install.
    update_test::write_file(m_bundle / "Contents/version", "1.1.0");
    server().publish({ .version = "1.2.0", .kind = "modes" });
    update = platform::updater::Updater::create(config())->check();
    ASSERT_TRUE(update && update->has_value());
    installed = (*update)->download_and_install({}, {});
    ASSERT_TRUE(installed) << installed.error().message();
    struct Mode {
        char const* path;
        fs::perms expected;
    };
    // Every mode expected is plain 0755 or 0644: setuid, setgid, sticky and write-for-others bits,
    // where the release's entries carry them, are not kept.
    Mode const modes[] = {
        { "Contents/MacOS/setuid", fs::perms(0755) },
        { "Contents/MacOS/setgid", fs::perms(0755) },
        { "Contents/open", fs::perms(0755) },
        { "Contents/sticky", fs::perms(0755) },
        { "Contents/MacOS/Zelvora", fs::perms(0755) },
        { "Contents/version", fs::perms(0644) },
    };
    for (auto const& mode : modes) {
        SCOPED_TRACE(mode.path);
        EXPECT_EQ(fs::status(m_bundle / mode.path).permissions(), mode.expected);
    }
}

TEST_F(Updater, installs_through_a_link_above_the_bundle)
{
    // "above" points at the install folder itself, so folder/above/Zelvora.app names the same
    // bundle through a link.
    fs::create_directory_symlink(".", m_folder / "above");
    auto configured = config();
    configured.bundle = m_folder / "above/Zelvora.app";
    server().publish({ .version = "1.2.0" });
    auto update = platform::updater::Updater::create(configured)->check();
    ASSERT_TRUE(update && update->has_value());
    auto installed = (*update)->download_and_install({}, {});
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(update_test::read_file(m_bundle / "Contents/version"), "1.2.0");
    // The link above the bundle is still a link after the install, not replaced by a real folder.
    EXPECT_TRUE(fs::is_symlink(m_folder / "above"));
}

namespace {

// Used both as user and as group id, here and in the chown commands.
constexpr uid_t nobody = 65534;

// Runs `body` in a child process and returns what it returns: for what must
// not touch this process (another user, a mount of its own).
std::string in_child(std::function<std::string()> const& body)
{
    // The child's result comes back through this pipe; nothing else the body changes in its
    // process (user, mounts, fault globals) reaches the test process.
    int pipe[2];
    if (::pipe(pipe) != 0)
        return "no pipe";
    // The child closes the read end, runs the body, writes the result once, and leaves with _exit,
    // so it runs none of the test framework's exit handlers or destructors.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        std::string result = body();
        [[maybe_unused]] auto written = ::write(pipe[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string result;
    char buffer[512];
    // The parent closed its own write end first, so read returns 0 once the child exits, and the
    // loop ends instead of blocking.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<size_t>(n));
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

// Runs `body` as an ordinary user, as the application runs: root may remove
// what its owner cannot.
std::string as_nobody(std::function<std::string()> const& body)
{
    // Supplementary groups and the group go before the user: once the user is no longer root, the
    // process could not change its groups. If any step fails, the body does not run and the
    // message says so.
    return in_child([&] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0
            ? body()
            : "could not become nobody";
    });
}

// Every entry below `folder` with its mode and content (or link target).
std::map<std::string, std::string> snapshot(fs::path const& folder)
{
    std::map<std::string, std::string> entries;
    // recursive_directory_iterator does not follow links to folders by default, so only what is
    // really below the folder is described.
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        // symlink_status describes a link itself rather than what it leads to.
        auto status = entry.symlink_status();
        auto& described = entries[entry.path().lexically_relative(folder).string()];
        // The value is the octal mode, then the link's target or the file's content; a folder gets
        // its mode alone. Comparing two maps compares paths, modes and contents all at once,
        // whatever order the folder was read in.
        described = fmt::format("{:o} ", static_cast<unsigned>(status.permissions()));
        if (fs::is_symlink(status))
            described += "-> " + fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(status))
            described += update_test::read_file(entry.path());
    }
    return entries;
}

// What the bundle's program prints.
std::string run_program(fs::path const& bundle)
{
    std::string output;
    // The path is shell-quoted, since popen hands it to the shell. If popen fails, the output
    // stays empty.
    if (FILE* program = ::popen(test_support::shell_quoted((bundle / "Contents/MacOS/Zelvora").string()).c_str(), "r")) {
        char buffer[256];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, program)) > 0;)
            output.append(buffer, n);
        ::pclose(program);
    }
    return output;
}

}

TEST_F(Updater, removes_read_only_folders_and_reports_what_it_cannot_remove)
{
    // Changing owners and becoming nobody both need root.
    if (::getuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    auto entries = [&] {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_folder))
            names.insert(entry.path().filename().string());
        return names;
    };
    // Runs check and install as nobody in a child, and returns "installed", the error message, or
    // one "path: reason" line for each leftover, with paths relative to the install folder.
    auto install_as_nobody = [&] {
        return as_nobody([&]() -> std::string {
            auto update = platform::updater::Updater::create(config())->check();
            if (!update || !update->has_value())
                return "no update";
            auto installed = (*update)->download_and_install({}, {});
            if (!installed)
                return installed.error().message();
            std::string leftovers;
            for (auto const& leftover : installed->leftovers)
                leftovers += fmt::format("{}: {}\n", leftover.path.lexically_relative(m_folder).string(), leftover.reason);
            return leftovers.empty() ? "installed" : leftovers;
        });
    };
    // Hands the whole install folder to nobody, so nobody may write beside the bundle, as an
    // application's user may.
    update_test::run(fmt::format("chown -R {0}:{0} '{1}'", nobody, m_folder.string()));

    struct Case {
        char const* why;
        char const* kind;
        char const* outcome;
    };
    // The second "locked" install has to remove the previous copy, read-only folder included,
    // which its owner can only do by making that folder writable again. The third is refused only
    // after unpacking, and its staging copy with its read-only folder must still go.
    Case const cases[] = {
        { "a release with a read-only folder", "locked", "installed" },
        { "the same again: the old copy's read-only folder is removed", "locked", "installed" },
        { "refused after unpacking a read-only folder", "locked-older", "the release's bundle is version \"1.0.0\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        server().publish({ .version = "1.2.0", .kind = c.kind });
        EXPECT_THAT(install_as_nobody(), ::testing::HasSubstr(c.outcome));
        EXPECT_EQ(entries(), std::set<std::string> { "Zelvora.app" });
    }

    // A folder of the running bundle that its user may not empty stays behind, named.
    update_test::write_file(m_bundle / "Contents/Root/file", "root's");
    server().publish({ .version = "1.2.0" });
    auto leftovers = install_as_nobody();
    // One or more lines, each naming a staging folder beside the bundle, or the bundle inside it,
    // with permission denied (error 13). The install itself still succeeds.
    EXPECT_THAT(leftovers, ::testing::MatchesRegex("(\\.Zelvora\\.app\\.update-[^/\n]*(/Zelvora\\.app)?: Permission denied \\(os error 13\\)\n)+")) << leftovers;
    EXPECT_EQ(update_test::read_file(m_bundle / "Contents/version"), "1.2.0");
    // The bundle plus the staging folder that could not be removed.
    EXPECT_EQ(entries().size(), 2u);

    // The next install removes it.
    auto update = platform::updater::Updater::create(config())->check();
    ASSERT_TRUE(update && update->has_value());
    auto installed = (*update)->download_and_install({}, {});
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(installed->leftovers.empty());
    EXPECT_EQ(entries(), std::set<std::string> { "Zelvora.app" });
}

TEST_F(Updater, without_an_exchange_installs_by_two_renames_and_puts_the_old_bundle_back_on_failure)
{
    update_test::faults::Reset reset;
    // Forces the path without an atomic exchange: the old bundle is renamed aside, then the new
    // one is renamed into its place.
    update_test::faults::no_exchange = true;
    auto install = [&]() -> platform::Result<platform::updater::Installed> {
        auto update = platform::updater::Updater::create(config())->check();
        if (!update || !update->has_value())
            return platform::fail("no update");
        return (*update)->download_and_install({}, {});
    };
    // Matches the rename that moves the new bundle out of its staging folder.
    auto staged = [](std::string const& from, std::string const&) { return from.find(".Zelvora.app.update-") != std::string::npos; };
    // Matches any rename onto the bundle path: both moving the new bundle in and moving the old
    // one back, so in that case both fail.
    auto into_place = [&](std::string const&, std::string const& to) { return to == m_bundle.string(); };
    struct Case {
        char const* why;
        std::function<bool(std::string const&, std::string const&)> failing_rename;
        char const* error; // none: installed
        bool old_bundle_in_place;
    };
    // The first case must leave no old copy; the second puts the old bundle back; in the third,
    // the old copy stays where it was moved and the message gives its path.
    Case const cases[] = {
        { "both renames work", nullptr, nullptr, false },
        { "the new bundle cannot move into place: the old one is put back", staged, "Input/output error (os error 5)", true },
        { "nor can the old one move back: said, with where it is", into_place,
            "the old copy could not be put back (Input/output error (os error 5)) and is at ", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // Reset each pass, so the version file shows which bundle ended up in place.
        update_test::write_file(m_bundle / "Contents/version", "1.1.0");
        server().publish({ .version = "1.2.0" });
        update_test::faults::failing_rename = c.failing_rename;
        auto installed = install();
        // Cleared at once, so the injected failure touches only this install.
        update_test::faults::failing_rename = nullptr;
        if (!c.error) {
            ASSERT_TRUE(installed) << installed.error().message();
            EXPECT_TRUE(installed->leftovers.empty());
            EXPECT_EQ(update_test::read_file(m_bundle / "Contents/version"), "1.2.0");
            EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), {}), 1) << "no old copy beside it";
            continue;
        }
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().message(), ::testing::HasSubstr(fmt::format("could not install the update over {}: ", m_bundle.string())));
        EXPECT_THAT(installed.error().message(), ::testing::HasSubstr(c.error));
        // Only in the case where the old bundle was put back; in the last case the bundle path may
        // be empty.
        if (c.old_bundle_in_place)
            expect_untouched();
    }
}

TEST_F(Updater, refuses_a_release_it_cannot_write_whole)
{
    update_test::faults::Reset reset;
    // Matches the program file as written inside a staging folder beside the bundle.
    auto unpacked_program = [](std::string const& path) {
        return path.find("/.Zelvora.app.update-") != std::string::npos && path.ends_with("/Contents/MacOS/Zelvora");
    };
    struct Case {
        char const* why;
        std::function<bool(std::string const&)> failing_write;
        bool failing_flush;
        char const* reason;
    };
    // A failed write reports no space left (error 28) and a failed flush reports an I/O error
    // (error 5); both must refuse the release and leave the bundle alone.
    Case const cases[] = {
        { "the disk fills while the program is written", unpacked_program, false,
            "the update was refused: could not unpack Zelvora.app/Contents/MacOS/Zelvora: Write failed: No space left on device (os error 28)" },
        { "the new bundle cannot be flushed to disk", nullptr, true, "Input/output error (os error 5)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        server().publish({ .version = "1.2.0" });
        auto update = platform::updater::Updater::create(config())->check();
        ASSERT_TRUE(update && update->has_value());
        // Set after check so only the install meets the failure.
        update_test::faults::failing_write = c.failing_write;
        update_test::faults::failing_flush = c.failing_flush;
        auto installed = (*update)->download_and_install({}, {});
        update_test::faults::failing_write = nullptr;
        update_test::faults::failing_flush = false;
        ASSERT_FALSE(installed) << "installed";
        EXPECT_THAT(installed.error().message(), ::testing::HasSubstr(c.reason));
        expect_untouched();
    }
}

TEST_F(Updater, flushes_the_new_bundle_to_disk_before_it_takes_the_old_ones_place)
{
    update_test::faults::Reset reset;
    // The fault hooks record each call in this vector while trace points at it.
    std::vector<std::string> trace;
    update_test::faults::trace = &trace;
    server().publish({ .version = "1.2.0" });
    auto update = platform::updater::Updater::create(config())->check();
    ASSERT_TRUE(update && update->has_value());
    auto installed = (*update)->download_and_install({}, {});
    update_test::faults::trace = nullptr;
    ASSERT_TRUE(installed) << installed.error().message();
    // The first exchange line is the moment the new bundle takes the old one's place.
    auto exchange = std::find_if(trace.begin(), trace.end(), [](auto const& line) { return line.starts_with("exchange "); });
    ASSERT_NE(exchange, trace.end()) << fmt::format("{}", fmt::join(trace, "\n"));
    // The staged path is the word after the nine-character "exchange " prefix, up to the next
    // space: "exchange /f/.x.update-Q/b /f/b" gives "/f/.x.update-Q/b".
    auto const staged = exchange->substr(9, exchange->find(' ', 9) - 9);
    // The search stops at the exchange, so only a syncfs of that staged path made before the swap
    // passes.
    EXPECT_NE(std::find(trace.begin(), exchange, "syncfs " + staged), exchange) << fmt::format("{}", fmt::join(trace, "\n"));
}

TEST_F(Updater, refuses_a_release_that_fills_the_disk_and_the_old_bundle_still_starts)
{
    // Mounting tmpfs needs root.
    if (::getuid() != 0)
        GTEST_SKIP() << "mounting a small file system for the bundle needs root";
    // 1 MiB that compresses to almost nothing, for a file system of 512 KiB.
    auto const program = m_folder.parent_path() / "large-program";
    // 1 << 20 newlines make 1048576 bytes that compress to very little, so the download fits but
    // unpacking overflows the 512 KiB file system.
    update_test::write_file(program, "#!/bin/sh\necho 1.2.0\nexit 0\n" + std::string(1 << 20, '\n'), fs::perms(0755));
    server().publish({ .version = "1.2.0", .executable = program.string() });

    // unshare gives the child a mount namespace of its own; making / recursively private keeps the
    // tmpfs mount from spreading back to the test process.
    auto outcome = in_child([&]() -> std::string {
        // A mount namespace of its own: the file system goes with this process.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, "size=512k") != 0)
            return fmt::format("skip: no file system of its own can be mounted here: {}", std::strerror(errno));
        // The tmpfs hides the fixture's bundle, so the child writes it again inside.
        update_test::write_running_bundle(m_bundle, "1.1.0");
        // A program that prints its version, so run_program shows which bundle starts afterwards.
        update_test::write_file(m_bundle / "Contents/MacOS/Zelvora", "#!/bin/sh\necho 1.1.0\n", fs::perms(0755));
        auto const before = snapshot(m_folder);
        auto update = platform::updater::Updater::create(config())->check();
        if (!update || !update->has_value())
            return "no update";
        auto installed = (*update)->download_and_install({}, {});
        // One result string: the install's outcome, what the program prints, and whether the
        // folder is byte for byte as before.
        return fmt::format("{}\nstarts and prints: {}{}", installed ? "installed" : installed.error().message(), run_program(m_bundle),
            snapshot(m_folder) == before ? "old bundle byte for byte, nothing beside it" : "changed");
    });
    // A child that cannot mount reports it with this prefix, and the test is skipped rather than
    // failed.
    if (outcome.starts_with("skip: "))
        GTEST_SKIP() << outcome.substr(6);
    EXPECT_THAT(outcome, ::testing::StartsWith("the update was refused: could not unpack Zelvora.app/Contents/MacOS/Zelvora: "));
    EXPECT_THAT(outcome, ::testing::EndsWith("No space left on device (os error 28)\nstarts and prints: 1.1.0\nold bundle byte for byte, nothing beside it"));
}

TEST_F(Updater, a_second_install_at_the_same_time_says_another_is_running)
{
    server().publish({ .version = "1.2.0" });
    auto install = [&]() -> std::string {
        auto update = platform::updater::Updater::create(config())->check();
        if (!update || !update->has_value())
            return "no update";
        auto installed = (*update)->download_and_install({}, {});
        return installed ? "installed" : installed.error().message();
    };
    // The first install stops half-way through writing the program until the second has run.
    int stopped[2];
    int resume[2];
    int result[2];
    // pipe returns 0 or -1 and | does not short-circuit, so all three are created and the sum is 0
    // only if each call succeeded.
    ASSERT_EQ(::pipe(stopped) | ::pipe(resume) | ::pipe(result), 0);
    pid_t first = ::fork();
    if (first == 0) {
        // Used as a pause, not a failure: on the first write of the staged program, the child
        // signals stopped and blocks until resume, then returns false so the write goes on. waited
        // makes it pause only once. It is set in the child only, so the parent's install runs
        // unhindered.
        update_test::faults::failing_write = [&, waited = false](std::string const& path) mutable {
            if (!waited && path.find("/.Zelvora.app.update-") != std::string::npos && path.ends_with("/Contents/MacOS/Zelvora")) {
                waited = true;
                char byte = 0;
                [[maybe_unused]] auto written = ::write(stopped[1], &byte, 1);
                [[maybe_unused]] auto read = ::read(resume[0], &byte, 1);
            }
            return false;
        };
        auto outcome = install();
        [[maybe_unused]] auto written = ::write(result[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    // The parent closes the ends it does not use; otherwise the read of result would never see end
    // of file.
    for (int fd : { stopped[1], resume[0], result[1] })
        ::close(fd);
    char byte;
    // From here the first install is mid-way, holding whatever marks an install as running.
    ASSERT_EQ(::read(stopped[0], &byte, 1), 1) << "the first install did not reach its program";
    // Runs in the parent while the child is paused, and must be turned away without touching the
    // bundle.
    auto const second = install();
    ASSERT_EQ(::write(resume[1], &byte, 1), 1);
    std::string first_outcome;
    char buffer[512];
    // Reads until the child exits and its write end closes.
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
        first_outcome.append(buffer, static_cast<size_t>(n));
    ::waitpid(first, nullptr, 0);
    for (int fd : { stopped[0], resume[1], result[0] })
        ::close(fd);

    EXPECT_EQ(first_outcome, "installed");
    EXPECT_EQ(second, fmt::format("could not install the update over {}: another install is running", m_bundle.string()));
    EXPECT_EQ(update_test::read_file(m_bundle / "Contents/version"), "1.2.0");
    EXPECT_EQ(run_program(m_bundle), "1.2.0\n");
    EXPECT_EQ(update_test::read_file(m_bundle / "Contents/MacOS/current"), "1.2.0");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), {}), 1) << "nothing but the bundle is left";
}

TEST_F(Updater, removes_only_what_earlier_installs_left_beside_the_bundle)
{
    // Names close to, but not matching, what installs leave: update-abc and update-toolong stay
    // while update-AbC129 goes, old-12a stays while old-4242 goes, copying-2 stays while copying
    // goes.
    std::vector<std::string> const users_own = { ".Zelvora.app.backup/Contents/keep.txt", ".Zelvora.app.notes", ".Zelvora.app.update-toolong/keep.txt",
        ".Zelvora.app.update-abc/keep.txt", ".Zelvora.app.old-12a", ".Zelvora.app.copying-2", ".Zelvora.app.lock-notes" };
    std::vector<std::string> const left_by_installs = { ".Zelvora.app.update-AbC129/Zelvora.app/Contents/version", ".Zelvora.app.old-4242/Contents/version",
        ".Zelvora.app.copying/Contents/version" };
    // Cleanup must happen both when the release is refused and when it installs.
    for (auto const* kind : { "older", "good" }) {
        SCOPED_TRACE(fmt::format("a release that is {}", std::string_view(kind) == "good" ? "installed" : "refused"));
        update_test::write_file(m_bundle / "Contents/version", "1.1.0");
        for (auto const& name : users_own)
            update_test::write_file(m_folder / name, "the user's");
        for (auto const& name : left_by_installs)
            update_test::write_file(m_folder / name, "left over");
        server().publish({ .version = "1.2.0", .kind = kind });
        auto update = platform::updater::Updater::create(config())->check();
        ASSERT_TRUE(update && update->has_value());
        (void)(*update)->download_and_install({}, {});
        for (auto const& name : users_own)
            EXPECT_EQ(update_test::read_file(m_folder / name), "the user's") << name;
        for (auto const& name : left_by_installs)
            EXPECT_FALSE(fs::exists(m_folder / fs::path(name).begin()->string())) << name;
    }
}

TEST_F(Updater, tries_the_next_endpoint_when_one_does_not_answer_with_a_manifest)
{
    server().publish({ .version = "1.2.0" });
    update_test::write_file(server().www() / "portal.html", "<html><body>Sign in to use this network</body></html>");
    auto configured = config();
    // A missing file and an HTML page that is not a manifest are passed over, and the third
    // endpoint supplies the update.
    configured.endpoints = { server().url("missing.json"), server().url("portal.html"), server().url("latest.json") };
    auto update = platform::updater::Updater::create(configured)->check();
    ASSERT_TRUE(update) << update.error().message();
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->version(), "1.2.0");

    // The first endpoint answers with a manifest, so the portal page after it does not matter.
    configured.endpoints = { server().url("latest.json"), server().url("portal.html") };
    update = platform::updater::Updater::create(configured)->check();
    ASSERT_TRUE(update && update->has_value()) << "the first that answers decides";

    // With only the portal left, check fails and the message names it.
    configured.endpoints = { server().url("portal.html") };
    update = platform::updater::Updater::create(configured)->check();
    ASSERT_FALSE(update);
    EXPECT_THAT(update.error().message(), ::testing::HasSubstr("portal.html is not a JSON object"));
}

TEST_F(Updater, the_next_check_removes_downloads_that_ended_installs_left)
{
    // A download folder with the expected prefix and suffix, left by an install that was killed.
    auto const stale = m_temporary / "update-download-Ab12Cd";
    update_test::write_file(stale / "release.tar.gz", "left by a killed install");
    // Kept: a word for a suffix, a suffix one character shorter, a different prefix, and the
    // folder a link leads to.
    std::vector<fs::path> const kept = { m_temporary / "update-download-notes/keep.txt", m_temporary / "update-download-Ab12C/keep.txt",
        m_temporary / "my-update-download-Ab12Cd/keep.txt", m_folder / "elsewhere/keep.txt" };
    for (auto const& path : kept)
        update_test::write_file(path, "kept");
    // Not followed: a link named like a download folder stays, and so does what it leads to.
    fs::create_directory_symlink(m_folder / "elsewhere", m_temporary / "update-download-Link12");
    // An install that runs holds its download folder.
    auto const running = m_temporary / "update-download-Held12";
    update_test::write_file(running / "release.tar.gz", "being downloaded");
    // An exclusive flock on the folder stands for a running install, whose download must not be
    // removed.
    int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto const others = m_temporary / "update-download-Othr12";
    update_test::write_file(others / "release.tar.gz", "another user's");
    bool const as_root = ::getuid() == 0;
    // As root, the folder goes to nobody: the cleanup must leave another user's download even when
    // it could remove it.
    if (as_root)
        update_test::run(fmt::format("chown -R {0}:{0} '{1}'", nobody, others.string()));

    server().publish({ .version = "1.1.0" });
    // The check cleans up even though it finds no update; the lock is released only after it.
    auto update = platform::updater::Updater::create(config())->check();
    ::close(held);
    ASSERT_TRUE(update) << update.error().message();
    // symlink_status checks the entry itself, so a link left in its place would also fail.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    for (auto const& path : kept)
        EXPECT_EQ(update_test::read_file(path), "kept") << path;
    EXPECT_TRUE(fs::is_symlink(m_temporary / "update-download-Link12"));
    EXPECT_EQ(update_test::read_file(running / "release.tar.gz"), "being downloaded");
    if (as_root) {
        EXPECT_EQ(update_test::read_file(others / "release.tar.gz"), "another user's");
    }
}

TEST_F(Updater, is_not_created_when_libcurl_cannot_keep_to_https)
{
    update_test::faults::Reset reset;
    // Makes setting CURLOPT_REDIR_PROTOCOLS_STR fail as if libcurl did not know it. Without that
    // restriction redirects could leave HTTPS, so create must fail rather than run.
    update_test::faults::unknown_curl_option = CURLOPT_REDIR_PROTOCOLS_STR;
    auto updater = platform::updater::Updater::create(config());
    ASSERT_FALSE(updater);
    // The tail is libcurl's text for an unknown option.
    EXPECT_EQ(updater.error().message(), "updates cannot be fetched safely: libcurl cannot set CURLOPT_REDIR_PROTOCOLS_STR: An unknown option was passed in to libcurl");
}

TEST_F(Updater, refuses_a_release_that_does_not_verify_or_unpack_safely)
{
    struct Case {
        char const* why;
        update_test::Release release;
        char const* reason;
        // Default limits unless a case sets its own.
        platform::updater::Limits limits {};
    };
    // Covers signature checks, paths and links that would reach outside the bundle, hard links to
    // nothing, to folders or to links, special files, a mismatched version or product, depth and
    // length bounds, sparse files counted at their full size, a cut download, a redirect to http,
    // and each configured limit.
    Case const cases[] = {
        { "archive changed after signing", { .tamper = update_test::Tamper::Archive }, "signature does not verify" },
        { "signed with another key", { .other_key = true }, "signed with key" },
        { "trusted comment changed", { .tamper = update_test::Tamper::TrustedComment }, "trusted comment does not verify" },
        { "prehashed, archive changed", { .prehashed = true, .tamper = update_test::Tamper::Archive }, "signature does not verify" },
        { "legacy, archive changed", { .prehashed = false, .tamper = update_test::Tamper::Archive }, "signature does not verify" },
        { "a path climbing out with ..", { .kind = "dotdot" }, "path with \"..\": Zelvora.app/../../planted" },
        { "an absolute path", { .kind = "absolute" }, "absolute path: /tmp/planted-by-release" },
        { "a link pointing outside", { .kind = "escaping-link" }, "points outside the bundle: ../../.." },
        { "a link leading outside through another link", { .kind = "link-chain" },
            "link Zelvora.app/Contents/Resources/esc points outside the bundle: up/../../../victim.txt" },
        { "a link turned outward by a later link", { .kind = "later-link" },
            "link Zelvora.app/Contents/Resources/esc points outside the bundle: to/../../victim.txt" },
        { "a hard link to nothing unpacked", { .kind = "hardlink-missing" },
            "hard link Zelvora.app/Contents/passwd does not point to a file unpacked before it: Zelvora.app/Contents/missing" },
        { "a hard link to a folder", { .kind = "hardlink-folder" }, "hard link Zelvora.app/Contents/folder does not point to a file" },
        { "a hard link to a link", { .kind = "hardlink-symlink" }, "hard link Zelvora.app/Contents/link does not point to a file" },
        { "a device file", { .kind = "device" }, "device file, fifo or socket: Zelvora.app/Contents/null" },
        { "an older signed release offered as newer", { .version = "1.2.0", .kind = "older" },
            "the release's bundle is version \"1.0.0\", but the manifest offers \"1.2.0\"" },
        { "a signed release of another product", { .kind = "other-product" },
            "the release is for \"io.example.other\", but the running bundle is \"io.quillane.desktop\"" },
        { "a path deeper than a bundle needs", { .kind = "deep" }, "the release archive holds a path deeper than 64 levels: Zelvora.app/Contents/d/d/d/" },
        { "a path longer than a bundle needs", { .kind = "long-path" }, "the release archive holds a path longer than 1024 bytes: Zelvora.app/Contents/aaaa" },
        { "a link leading deeper than a bundle needs", { .kind = "deep-link" }, "the release archive's link Zelvora.app/Contents/deep leads deeper than 64 levels" },
        { "a link longer than a bundle needs", { .kind = "long-link" },
            "the release archive's link Zelvora.app/Contents/long points to a path longer than 1024 bytes" },
        { "sparse files larger together than the limit", { .kind = "sparse" }, "unpacks to more than 1048576 bytes", { .max_unpacked_bytes = 1 << 20 } },
        { "cut in the middle", { .cut = true }, "could not download the update" },
        { "redirected to plain http", { .redirect_to_http = true }, "to-http/release.tar.gz: Protocol \"http\" not supported or disabled" },
        { "larger than the download limit", {}, "is larger than 100 bytes", { .max_download_bytes = 100 } },
        { "unpacks to too much", {}, "unpacks to more than 16 bytes", { .max_unpacked_bytes = 16 } },
        { "more entries than the limit", {}, "the release archive holds more than 3 entries", { .max_archive_entries = 3 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        server().publish(c.release);
        auto configured = config();
        // The whole Limits value is replaced, so fields a case does not set keep their defaults.
        configured.limits = c.limits;
        auto update = platform::updater::Updater::create(configured)->check();
        ASSERT_TRUE(update && update->has_value());
        auto installed = (*update)->download_and_install({}, {});
        ASSERT_FALSE(installed);
        // A substring match, so messages may carry context before and after the reason.
        EXPECT_NE(installed.error().message().find(c.reason), std::string::npos) << installed.error().message();
        expect_untouched();
        // Neither planted file may exist, whichever case tried to write it.
        EXPECT_FALSE(fs::exists(m_folder.parent_path() / "planted"));
        EXPECT_FALSE(fs::exists("/tmp/planted-by-release"));
    }
}

TEST_F(Updater, manifest_and_endpoint_errors_name_what_is_wrong)
{
    struct Case {
        char const* why;
        std::string manifest;
        char const* error;
    };
    auto url = server().url("release.tar.gz");
    Case const cases[] = {
        { "plain http download", fmt::format(R"({{"version":"1.2.0","platforms":{{"linux-x86_64":{{"url":"http://127.0.0.1:1/r.tar.gz","signature":"x"}}}}}})"),
            "the release manifest's url for linux-x86_64 is not an HTTPS address: http://127.0.0.1:1/r.tar.gz" },
        { "no entry for this platform", fmt::format(R"({{"version":"1.2.0","platforms":{{"darwin-x86_64":{{"url":"{}","signature":"x"}}}}}})", url),
            "the release manifest has no release for linux-x86_64" },
        { "no signature", fmt::format(R"({{"version":"1.2.0","platforms":{{"linux-x86_64":{{"url":"{}"}}}}}})", url),
            "the release manifest has no \"signature\" for linux-x86_64" },
        { "not JSON", "{\"version\": ", "is not a JSON object" },
        { "no version", R"({"platforms":{}})", "the release manifest has no \"version\"" },
        { "odd version", R"({"version":"1.2","platforms":{}})", "the release manifest's version: \"1.2\" is not a semantic version" },
        { "a version that ends a log line", R"({"version":"1.2.0\n","platforms":{}})", "the release manifest's version: \"1.2.0\\n\" is not a semantic version" },
        { "a version longer than any release's", fmt::format(R"({{"version":"1.2.0-{}","platforms":{{}}}})", std::string(100'000, 'a')),
            "the release manifest's version is longer than 64 characters" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        update_test::write_file(server().www() / "latest.json", c.manifest);
        auto update = platform::updater::Updater::create(config())->check();
        ASSERT_FALSE(update);
        EXPECT_NE(update.error().message().find(c.error), std::string::npos) << update.error().message();
        // Every message stays on one line and under 1000 characters, whatever the manifest holds.
        EXPECT_EQ(update.error().message().find('\n'), std::string::npos) << "one line";
        EXPECT_LT(update.error().message().size(), 1000u);
    }

    // An http endpoint is refused by create itself, before any fetch.
    auto http_endpoint = platform::updater::Updater::create(config("http://127.0.0.1:1/latest.json"));
    ASSERT_FALSE(http_endpoint);
    EXPECT_EQ(http_endpoint.error().message(), "the update endpoint http://127.0.0.1:1/latest.json is not an HTTPS address");

    auto missing = platform::updater::Updater::create(config(server().url("missing.json")))->check();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("could not fetch the release manifest"), std::string::npos) << missing.error().message();

    server().publish({ .version = "1.2.0" });
    auto small = config();
    // Ten bytes is smaller than any manifest, so the fetch stops with a size error that names the
    // endpoint.
    small.limits.max_manifest_bytes = 10;
    auto too_large = platform::updater::Updater::create(small)->check();
    ASSERT_FALSE(too_large);
    EXPECT_NE(too_large.error().message().find("could not fetch the release manifest: " + server().url("latest.json") + ": the response is larger than 10 bytes"),
        std::string::npos)
        << too_large.error().message();
}

TEST_F(Updater, refuses_a_server_its_trust_store_does_not_vouch_for)
{
    server().publish({ .version = "1.2.0" });
    // The trust store is switched to a certificate authority that did not sign the server's
    // certificate, so fetching the manifest has to fail.
    update_test::ScopedEnvironment other_ca("CURL_CA_BUNDLE", server().untrusted_ca().c_str());
    auto update = platform::updater::Updater::create(config())->check();
    ASSERT_FALSE(update);
    EXPECT_NE(update.error().message().find("could not fetch the release manifest"), std::string::npos) << update.error().message();
}
