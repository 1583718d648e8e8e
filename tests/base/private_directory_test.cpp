// Private folders of this user: what the check accepts and refuses, making
// one (and its parents), and closing one an older run left open.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <platform/base/private_directory.h>
#include <tests/support/read_only_folder.h>
#include <tests/support/temp_dir.h>

namespace {

namespace fs = std::filesystem;
using platform::DirectoryPresence;

constexpr uid_t other_user = 4242;

class PrivateDirectory : public ::testing::Test {
protected:
    fs::path folder(std::string const& name, mode_t mode, uid_t owner = ::geteuid()) const
    {
        auto const path = m_dir.path() / name;
        fs::create_directory(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::lchown(path.c_str(), owner, -1), 0);
        return path;
    }
    fs::path path(std::string const& name) const { return m_dir.path() / name; }
    mode_t mode_of(fs::path const& path) const
    {
        struct stat status { };
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    test_support::TempDir m_dir { "quillane-private-directory" };
};

// Owner, type, link and the group's and others' bits matter; the setgid bit
// a parent passes on to its new folders does not.
TEST_F(PrivateDirectory, accepts_only_a_folder_of_this_user_closed_to_others)
{
    struct Case {
        char const* name;
        std::function<fs::path()> make;
        std::string error; // empty: private
    };
    Case const cases[] = {
        { "0700", [&] { return folder("a", 0700); }, "" },
        { "setgid", [&] { return folder("a", 02700); }, "" },
        { "group may read", [&] { return folder("a", 0750); }, "has mode 0750; its group and others must have no access" },
        { "others may enter", [&] { return folder("a", 0701); }, "has mode 0701; its group and others must have no access" },
        { "another user's", [&] { return folder("a", 0700, other_user); }, "belongs to user 4242, not to this user (0)" },
        { "a link to a private folder", [&] { folder("target", 0700); fs::create_directory_symlink(path("target"), path("a")); return path("a"); }, "is a symlink, not a folder of this user" },
        { "a file", [&] { std::ofstream(path("a")) << "x"; return path("a"); }, "is not a folder" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const checked = row.make();
        auto const presence = platform::inspect_private_directory(checked);
        if (row.error.empty()) {
            ASSERT_TRUE(presence) << presence.error().message();
            EXPECT_EQ(*presence, DirectoryPresence::Private);
        } else {
            ASSERT_FALSE(presence);
            EXPECT_EQ(presence.error().message(), checked.string() + " " + row.error);
        }
        fs::remove_all(m_dir.path());
        fs::create_directory(m_dir.path());
    }
    EXPECT_EQ(platform::inspect_private_directory(path("missing")), DirectoryPresence::Missing);
}

// Under a setgid parent mkdir(0700) gives 2700: the folder just made is this user's own.
TEST_F(PrivateDirectory, a_folder_made_under_a_setgid_parent_is_private)
{
    auto const parent = folder("shared", 02775);
    auto const made = platform::make_private_directory(parent / "own");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(mode_of(parent / "own"), 02700u);
}

// Only this user's own folder is closed to others; another user's folder or a
// link is refused and what it names keeps its mode.
TEST_F(PrivateDirectory, tightens_only_a_folder_of_this_user)
{
    struct Case {
        char const* name;
        std::function<fs::path()> make;
        bool tighten;
        std::string error; // empty: made private
        fs::path untouched;
        mode_t mode;
    };
    Case const cases[] = {
        { "own, open", [&] { return folder("a", 0755); }, true, "", path("a"), 0700 },
        { "own, setgid and open", [&] { return folder("a", 02775); }, true, "", path("a"), 02700 },
        { "own, open, not asked to tighten", [&] { return folder("a", 0755); }, false, "has mode 0755; its group and others must have no access", path("a"), 0755 },
        { "another user's", [&] { return folder("a", 0755, other_user); }, true, "belongs to user 4242, not to this user (0)", path("a"), 0755 },
        { "a link to an open folder", [&] { folder("target", 0755); fs::create_directory_symlink(path("target"), path("a")); return path("a"); }, true, "is a symlink, not a folder of this user", path("target"), 0755 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const checked = row.make();
        auto const made = platform::make_private_directory(checked, { .tighten = row.tighten });
        if (row.error.empty())
            EXPECT_TRUE(made) << made.error().message();
        else
            EXPECT_EQ(made ? std::string("made") : made.error().message(), checked.string() + " " + row.error);
        EXPECT_EQ(mode_of(row.untouched), row.mode);
        fs::remove_all(m_dir.path());
        fs::create_directory(m_dir.path());
    }
}

// A home's ~/.local and ~/.local/state made as the umask says would be open
// to everyone under umask 000.
TEST_F(PrivateDirectory, makes_its_missing_parents_closed_to_others_whatever_the_umask)
{
    auto const home = folder("home", 0755);
    auto const previous_umask = ::umask(0);
    auto const made = platform::make_private_directory(home / ".local/state/app", { .parents = true });
    ::umask(previous_umask);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(mode_of(home), 0755u) << "an existing parent is left as it is";
    EXPECT_EQ(mode_of(home / ".local"), 0700u);
    EXPECT_EQ(mode_of(home / ".local/state"), 0700u);
    EXPECT_EQ(mode_of(home / ".local/state/app"), 0700u);
}

// The first folder that cannot be made says why, in the file system's words.
TEST_F(PrivateDirectory, says_why_the_first_missing_parent_cannot_be_made)
{
    auto const home = folder("home", 0755);
    auto const said = test_support::in_read_only_folder(home, [&] {
        auto const made = platform::make_private_directory(home / ".local/state/app", { .parents = true });
        return made ? std::string("made") : made.error().message();
    });
    if (!said)
        GTEST_SKIP() << "needs root for a read-only mount";
    EXPECT_EQ(*said, fmt::format("mkdir {}/.local: Read-only file system", home.string()));
}

}
