/*
 * Tests the relocation logic in two ways. Version reading runs in this process against one shared
 * system root. Each relocation scenario instead builds a fresh system root, copies the probe
 * program into a bundle layout there, and runs it as a child process with PLATFORM_SYSROOT
 * pointing at that root. Results are judged from the probe's journal lines and from what is left
 * in the root's /Applications. "View" paths are absolute paths as the probe sees them, and host()
 * maps them into the root. Some scenarios run the probe as user 65534 to provoke permission
 * errors, or replace /bin/sh or /usr/bin/ditto in the root to record or break what relocation
 * runs.
 */
#include <quillane_desktop/move_to_apps.h>

#include <tests/support/files.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
namespace move_to_apps = quillane_desktop::move_to_apps;
using test_support::read_file;
using test_support::shell_quoted;
using test_support::write_file;

namespace {

// Creates an empty directory under the temp directory and fills it by running the PREPARE_SYSROOT
// script on it, throwing when the script fails. The name joins the pid, the caller's label and a
// per-process counter, e.g. "relocation-4242-stay-3". Repeated reset calls within one test
// therefore get distinct roots.
fs::path prepare_root(std::string_view name)
{
    static int count = 0;
    auto root = fs::temp_directory_path() / fmt::format("relocation-{}-{}-{}", ::getpid(), name, ++count);
    // Clears anything a previous process with the same pid left under this name.
    fs::remove_all(root);
    fs::create_directories(root);
    // Set explicitly so the mode does not depend on the umask; probes run as user 65534 must still
    // be able to traverse the root.
    fs::permissions(root, fs::perms(0755));
    if (std::system(fmt::format("{} {}", shell_quoted(PREPARE_SYSROOT), shell_quoted(root.string())).c_str()) != 0)
        throw std::runtime_error("prepare-sysroot failed");
    return root;
}

// The executable name is always present. When no version is given, the CFBundleShortVersionString
// key is left out entirely, which is how the tests model a bundle with no readable version.
std::string info_plist(std::optional<std::string_view> version)
{
    auto version_entry = version ? fmt::format("<key>CFBundleShortVersionString</key><string>{}</string>", *version) : std::string();
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleExecutable</key><string>Zelvora</string>{}</dict></plist>\n",
        version_entry);
}

// This process's own system root, for what runs in-process (version_of).
fs::path const& process_root()
{
    // Built once, on first call. Setting PLATFORM_SYSROOT in this process makes in-process calls
    // such as version_of resolve their paths inside this root.
    static fs::path const root = [] {
        auto root = prepare_root("process");
        ::setenv("PLATFORM_SYSROOT", root.c_str(), 1);
        return root;
    }();
    return root;
}

// Registered as a global environment so the process root exists before any test runs and is
// removed after all of them.
class ProcessRoot : public ::testing::Environment {
public:
    void SetUp() override { process_root(); }
    void TearDown() override { fs::remove_all(process_root()); }
};
// The pointer is kept only so that registration runs during static initialisation; gtest owns the
// environment object.
auto* const environment = ::testing::AddGlobalTestEnvironment(new ProcessRoot);

}

TEST(MoveToAppsVersion, reads_the_short_version_string_strictly)
{
    struct Case {
        std::optional<std::string> plist_value; // none: no key
        std::optional<move_to_apps::Version> expected;
    };
    // Surrounding spaces and one leading '+' are accepted, and each element must fit in 32 bits:
    // 4294967295 reads, 4294967296 does not. A suffix, an empty element, a '-' sign, a doubled '+'
    // or an empty string makes the version unreadable.
    Case const cases[] = {
        { "1.2.0", move_to_apps::Version { 1, 2, 0 } },
        { " 1.1 ", move_to_apps::Version { 1, 1 } },
        { "+1.0.4294967295", move_to_apps::Version { 1, 0, 4294967295u } },
        { "7", move_to_apps::Version { 7 } },
        { "1.0.4294967296", std::nullopt },
        { "1.2.0-beta", std::nullopt },
        { "1..2", std::nullopt },
        { "1.2.", std::nullopt },
        { "++1.2", std::nullopt },
        { "-1.2", std::nullopt },
        { "", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plist_value.value_or("(no key)"));
        // Every case overwrites the same bundle's plist, so version_of sees only the current
        // case's value.
        write_file(process_root() / "Users/v/Zelvora.app/Contents/Info.plist", info_plist(c.plist_value));
        EXPECT_EQ(move_to_apps::version_of("/Users/v/Zelvora.app"), c.expected);
    }
    // A bundle without any Info.plist reads as no version rather than as an error.
    EXPECT_EQ(move_to_apps::version_of("/Users/v/Missing.app"), std::nullopt);

    // Element by element; of two where one is a prefix of the other, the longer is greater.
    EXPECT_GT((move_to_apps::Version { 1, 1, 0, 1 }), (move_to_apps::Version { 1, 1, 0 }));
    EXPECT_GT((move_to_apps::Version { 1, 1, 0 }), (move_to_apps::Version { 1, 1 }));
    // Elements compare as numbers, not text: 10 beats 9 at the second element, so the shorter
    // version wins here.
    EXPECT_GT((move_to_apps::Version { 1, 10 }), (move_to_apps::Version { 1, 9, 9 }));
}

// Each run copies the probe program into a bundle in a fresh system root and
// starts it there; the probe writes what it saw to a journal in that root.
class Relocation : public ::testing::Test {
protected:
    // Starts over in a new system root with an empty journal. Each root is recorded so that
    // TearDown removes every root a test created, not just the last. The journal is made 0666 so a
    // probe running as user 65534 can append to it.
    void reset(std::string_view name)
    {
        m_root = prepare_root(name);
        m_roots.push_back(m_root);
        m_journal = m_root / "journal";
        write_file(m_journal, "", fs::perms(0666));
    }

    void SetUp() override { reset("case"); }
    // Errors are ignored so cleanup never fails a test and every root is still attempted.
    void TearDown() override
    {
        std::error_code ignored;
        for (auto const& root : m_roots)
            fs::remove_all(root, ignored);
    }

    // "/Applications/X" becomes m_root/"Applications/X". relative_path drops the leading slash;
    // without it, operator/ would replace m_root instead of appending.
    fs::path host(fs::path const& view) const { return m_root / view.relative_path(); }

    // Copies the built probe to the view path, creating parent folders and making it executable by
    // every user.
    void place_probe(fs::path const& view)
    {
        fs::create_directories(host(view).parent_path());
        fs::copy_file(MOVE_PROBE, host(view), fs::copy_options::overwrite_existing);
        fs::permissions(host(view), fs::perms(0755));
    }

    // The view's /bin/sh writes "sh <command line>" to the journal before it runs it.
    void record_shell()
    {
        // The original shell is kept under a new name, and the wrapper execs it with the same
        // arguments, so behaviour is unchanged apart from the journal line. For "sh -c command",
        // $2 is the command text.
        fs::rename(host("/bin/sh"), host("/bin/sh.view"));
        write_file(host("/bin/sh"), fmt::format("#!/bin/bash\necho \"sh $2\" >> {}\nexec {} \"$@\"\n", shell_quoted(m_journal.string()), shell_quoted(host("/bin/sh.view").string())),
            fs::perms(0755));
    }

    // The marker's text later shows which copy ended up in /Applications; the probe becomes the
    // bundle's executable.
    void make_bundle(fs::path const& view, std::optional<std::string_view> version, std::string_view marker)
    {
        write_file(host(view / "Contents/Info.plist"), info_plist(version));
        write_file(host(view / "Contents/marker"), marker);
        place_probe(view / "Contents/MacOS/Zelvora");
    }

    enum class User { Root, Nobody };
    // Runs the probe with PLATFORM_SYSROOT and the journal path in its environment. With
    // User::Nobody it runs as user and group 65534 with no supplementary groups. The assertion
    // needs exit status 0, which the probe returns once it has a journal path.
    void run(fs::path const& exe_view, User user = User::Root)
    {
        // A probe that hangs fails the test instead of holding it.
        auto command = fmt::format("timeout 120 {}env PLATFORM_SYSROOT={} MOVE_PROBE_JOURNAL={} {}",
            user == User::Nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "", shell_quoted(m_root.string()),
            shell_quoted(m_journal.string()), shell_quoted(host(exe_view).string()));
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void run_bundle(fs::path const& bundle_view, User user = User::Root) { run(bundle_view / "Contents/MacOS/Zelvora", user); }

    // Rereads the file on each call, so it also sees lines appended later by a relaunched copy.
    std::vector<std::string> journal() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(m_journal));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool journal_has(std::string_view line) const
    {
        auto lines = journal();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The detached relaunch starts the installed copy about a second later.
    bool eventually(std::function<bool()> done) const
    {
        // Polls every 10 ms up to 3000 times, about 30 s, then checks once more after the loop.
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }

    // Lists every entry directly in the host's /Applications, dot files included, so leftover
    // staging folders, old copies or lock files show up.
    std::set<std::string> applications() const
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(host("/Applications")))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Journal lines are matched exactly. The probe writes log lines as "log", the level name, the
    // target and the message. A "started" line for the installed path shows that the relaunched
    // copy ran from /Applications.
    static constexpr auto moved_line = "log info quillane_desktop::move_to_apps: moved to /Applications/Zelvora.app; relaunching";
    static constexpr auto relaunched_line = "started /Applications/Zelvora.app/Contents/MacOS/Zelvora";

    fs::path m_root;
    fs::path m_journal;
    std::vector<fs::path> m_roots;
};

TEST_F(Relocation, stays_put_inside_applications_or_without_a_bundle)
{
    struct Case {
        char const* exe;
        char const* why;
    };
    Case const cases[] = {
        { "/Applications/Zelvora.app/Contents/MacOS/Zelvora", "the installed copy" },
        { "/Applications/Tools/Zelvora.app/Contents/MacOS/Zelvora", "a sub-folder of /Applications" },
        { "/Users/dev/build/Zelvora", "a development build" },
        { "/Users/dev/Zelvora.bundle/Contents/MacOS/Zelvora", "a folder that is not an application bundle" },
        { "/Zelvora", "fewer than three levels" },
    };
    // Each case gets its own root, so probes placed by earlier cases do not accumulate.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        reset("stay");
        place_probe(c.exe);
        auto before = applications();
        run(c.exe);
        // Exactly these two lines means no log line was written on these paths.
        EXPECT_EQ(journal(), (std::vector<std::string> { fmt::format("started {}", c.exe), "outcome NoChange" }));
        EXPECT_EQ(applications(), before);
    }
}

TEST_F(Relocation, opens_a_newer_installed_copy_instead_of_copying)
{
    // The installed 1.2.0 is newer than the running 1.1.0, so it is opened as it is: its marker
    // stays "installed", and no move is logged.
    make_bundle("/Applications/Zelvora.app", "1.2.0", "installed");
    make_bundle("/Users/me/Downloads/Zelvora.app", "1.1.0", "running");
    run_bundle("/Users/me/Downloads/Zelvora.app");
    EXPECT_TRUE(journal_has("log info quillane_desktop::move_to_apps: newer copy in /Applications; opening it"));
    EXPECT_TRUE(journal_has("outcome Relaunching"));
    EXPECT_FALSE(journal_has(moved_line));
    EXPECT_EQ(read_file(host("/Applications/Zelvora.app/Contents/marker")), "installed");
    EXPECT_TRUE(eventually([&] { return journal_has(relaunched_line); }));
}

TEST_F(Relocation, replaces_an_installed_copy_that_is_not_newer)
{
    struct Case {
        std::optional<std::string> installed; // "none": no installed copy
        std::string running_bundle;
        char const* why;
    };
    // The running version is always 1.1.0. Installed 1.1 is a prefix of it and so is older.
    // Unreadable or suffixed installed versions are not treated as newer. The last case shows that
    // only the exact /Applications path counts as installed.
    Case const cases[] = {
        { "1.1.0", "/Users/me/Downloads/Zelvora.app", "equal versions" },
        { "1.1", "/Users/me/Downloads/Zelvora.app", "installed 1.1 is older than running 1.1.0" },
        { "1.0.9", "/Users/me/Downloads/Zelvora.app", "installed older" },
        { std::nullopt, "/Users/me/Downloads/Zelvora.app", "installed version unreadable" },
        { "1.3.0-beta", "/Users/me/Downloads/Zelvora.app", "installed version with a suffix is unknown" },
        { "none", "/ApplicationsOld/Zelvora.app", "nothing installed; a folder merely named like Applications" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        reset("replace");
        // Records shell command lines so the relaunch command shows up in the journal.
        record_shell();
        // nullopt compares unequal to "none", so the unreadable-version case still gets a bundle,
        // just one without a version key.
        if (c.installed != "none")
            make_bundle("/Applications/Zelvora.app", c.installed, "installed");
        make_bundle(c.running_bundle, "1.1.0", "running");
        run_bundle(c.running_bundle);
        EXPECT_TRUE(journal_has(moved_line));
        EXPECT_TRUE(journal_has("outcome Relaunching"));
        EXPECT_EQ(read_file(host("/Applications/Zelvora.app/Contents/marker")), "running");
        EXPECT_EQ(applications(), (std::set<std::string> { "Zelvora.app" })) << "no staging folder or old copy left";
        // Not from a volume: nothing to detach.
        EXPECT_TRUE(eventually([&] { return journal_has("sh sleep 1; '/usr/bin/open' -n '/Applications/Zelvora.app'"); }));
    }
}

TEST_F(Relocation, relaunches_from_a_mounted_volume_and_detaches_it)
{
    // The apostrophe and spaces check that the whole volume name survives quoting on its way to
    // the detach step.
    auto const volume = fs::path("/Volumes/Zelvora's 1.1 Beta");
    make_bundle(volume / "Zelvora.app", "1.1.0", "running");
    run_bundle(volume / "Zelvora.app");
    EXPECT_TRUE(journal_has(moved_line));
    EXPECT_TRUE(eventually([&] { return journal_has(relaunched_line); }));
    // The volume's folder disappearing from the host shows the detach ran, while /Volumes itself
    // must remain.
    EXPECT_TRUE(eventually([&] { return !fs::exists(host(volume)); })) << "the volume is detached by its whole name";
    EXPECT_TRUE(fs::exists(host("/Volumes")));
}

TEST_F(Relocation, reports_an_old_copy_it_cannot_remove_and_removes_it_next_time)
{
    make_bundle("/Applications/Zelvora.app", "1.0.0", "installed");
    // After this, user 65534 owns /Applications and the installed copy, so it can move the old
    // copy aside.
    ASSERT_EQ(std::system(fmt::format("chown -R 65534:65534 {}", shell_quoted(host("/Applications").string())).c_str()), 0);
    // A folder of the installed copy that its user may not empty.
    write_file(host("/Applications/Zelvora.app/Contents/Root/file"), "root's");
    make_bundle("/Users/me/Downloads/Zelvora.app", "1.1.0", "running");
    run_bundle("/Users/me/Downloads/Zelvora.app", User::Nobody);
    EXPECT_TRUE(journal_has("outcome Relaunching"));
    EXPECT_EQ(read_file(host("/Applications/Zelvora.app/Contents/marker")), "running");
    auto leftovers = applications();
    leftovers.erase("Zelvora.app");
    // Exactly one leftover is expected: the old copy, moved aside under another name and not
    // removable.
    ASSERT_EQ(leftovers.size(), 1u);
    auto const leftover = host("/Applications") / *leftovers.begin();
    EXPECT_TRUE(journal_has(fmt::format("log warn quillane_desktop::move_to_apps: could not remove {}: Permission denied (os error 13)", leftover.string())))
        << read_file(m_journal);

    // The next relocation clears it away.
    run_bundle("/Users/me/Downloads/Zelvora.app");
    EXPECT_EQ(applications(), (std::set<std::string> { "Zelvora.app" }));
}

TEST_F(Relocation, explains_when_applications_is_not_writable)
{
    make_bundle("/Applications/Zelvora.app", "1.0.0", "installed");
    make_bundle("/Users/me/Downloads/Zelvora.app", "1.1.0", "running");
    // Here /Applications is not writable for user 65534. The move fails, and the error text
    // becomes the ManualMove reason while the installed copy stays.
    run_bundle("/Users/me/Downloads/Zelvora.app", User::Nobody);
    EXPECT_TRUE(journal_has("log error quillane_desktop::move_to_apps: could not move to Applications: Permission denied (os error 13)"));
    EXPECT_TRUE(journal_has("outcome ManualMove: Permission denied (os error 13)"));
    EXPECT_EQ(read_file(host("/Applications/Zelvora.app/Contents/marker")), "installed");
}

TEST_F(Relocation, clears_the_older_bundle_name_when_it_can)
{
    // As root the bundle under the older name is removed. As user 65534 it stays because its
    // contents are not removable, yet relocation still succeeds.
    for (auto user : { User::Root, User::Nobody }) {
        SCOPED_TRACE(user == User::Root ? "removable" : "not removable");
        reset("older");
        write_file(host("/Applications/Quillane.app/Contents/Info.plist"), info_plist("1.0.0"));
        if (user == User::Nobody) { // Applications is writable, but not the old bundle's contents
            // Not recursive: only the folder itself changes owner, and the old bundle's contents
            // stay root's.
            ASSERT_EQ(::chown(host("/Applications").c_str(), 65534, 65534), 0);
        }
        make_bundle("/Users/me/Downloads/Zelvora.app", "1.1.0", "running");
        run_bundle("/Users/me/Downloads/Zelvora.app", user);
        EXPECT_TRUE(journal_has("outcome Relaunching"));
        EXPECT_EQ(fs::exists(host("/Applications/Quillane.app")), user == User::Nobody);
        EXPECT_EQ(read_file(host("/Applications/Zelvora.app/Contents/marker")), "running");
    }
}

TEST_F(Relocation, keeps_the_installed_copy_when_the_copy_fails)
{
    struct Case {
        std::optional<std::string> ditto; // none: no ditto at all
        char const* reason;
    };
    // The fake ditto treats $2 as the destination view path and prefixes the root to write a
    // partial copy into the host. That partial copy must neither replace the installed marker nor
    // remain in /Applications.
    Case const cases[] = {
        { "mkdir -p \"$PLATFORM_SYSROOT$2/Contents\" && echo partial > \"$PLATFORM_SYSROOT$2/Contents/marker\"; exit 1",
            "ditto exited with exit status: 1" },
        { "echo partial > \"$PLATFORM_SYSROOT$2/marker\"; kill -KILL $$", "ditto exited with signal: 9 (SIGKILL)" },
        { std::nullopt, "No such file or directory (os error 2)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reason);
        reset("copy-fails");
        // The prepared root's ditto is removed first, so the last case has none at all.
        fs::remove(host("/usr/bin/ditto"));
        if (c.ditto)
            write_file(host("/usr/bin/ditto"), "#!/bin/sh\n" + *c.ditto + "\n", fs::perms(0755));
        make_bundle("/Applications/Zelvora.app", "1.0.0", "installed");
        make_bundle("/Users/me/Downloads/Zelvora.app", "1.1.0", "running");
        run_bundle("/Users/me/Downloads/Zelvora.app");
        EXPECT_TRUE(journal_has(fmt::format("log error quillane_desktop::move_to_apps: could not move to Applications: {}", c.reason)));
        EXPECT_TRUE(journal_has(fmt::format("outcome ManualMove: {}", c.reason)));
        EXPECT_EQ(read_file(host("/Applications/Zelvora.app/Contents/marker")), "installed");
        // The reason strings show up verbatim in both the log line and the outcome.
        EXPECT_EQ(applications(), (std::set<std::string> { "Zelvora.app" }));
    }
}

TEST_F(Relocation, leaves_the_installed_copy_to_an_update_in_progress)
{
    make_bundle("/Applications/Zelvora.app", "1.0.0", "installed");
    make_bundle("/Users/me/Downloads/Zelvora.app", "1.1.0", "running");
    // What an update holds from staging its copy until the copy is in place.
    auto const lock_file = host("/Applications/.Zelvora.app.lock");
    // O_CLOEXEC keeps the locked descriptor out of the probe started by std::system, so only this
    // test holds the lock.
    int lock = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // An exclusive flock on this file makes relocation back off with ManualMove.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    run_bundle("/Users/me/Downloads/Zelvora.app");
    EXPECT_TRUE(journal_has("outcome ManualMove: another install is running")) << read_file(m_journal);
    EXPECT_EQ(read_file(host("/Applications/Zelvora.app/Contents/marker")), "installed");

    // Once the update is gone (killed: its lock file stays), the next start moves.
    ::close(lock);
    run_bundle("/Users/me/Downloads/Zelvora.app");
    EXPECT_TRUE(journal_has("outcome Relaunching"));
    EXPECT_EQ(read_file(host("/Applications/Zelvora.app/Contents/marker")), "running");
    // The stale lock file is gone too, since the listing includes dot files.
    EXPECT_EQ(applications(), (std::set<std::string> { "Zelvora.app" }));
}
