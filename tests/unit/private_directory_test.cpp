// A folder of the application's own is made private, or narrowed when an
// earlier version left it open; what is not this user's own folder is left
// exactly as it is.

#include "../support/temp_dir.h"

#include <platform/base/private_directory.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

unsigned mode_of(fs::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(MakeOrNarrowPrivateDirectory, NarrowsOwnFoldersAndLeavesEverythingElse)
{
    test_support::TempDir dir("private-directory");
    auto const folder = dir.path() / "folder";
    auto const open_folder = dir.path() / "open";
    struct Case {
        char const* why;
        std::function<void()> make; // what is at `folder` before
        char const* error;          // empty: made private
        fs::path unchanged;         // a folder whose mode the call must not touch
    };
    auto open = [&] {
        fs::create_directory(open_folder);
        fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    };
    Case const cases[] = {
        { "missing", [] {}, "", {} },
        { "this user's, open to all", [&] { fs::create_directory(folder); fs::permissions(folder, fs::perms::all); }, "", {} },
        { "this user's, closed even to its owner", [&] { fs::create_directory(folder); fs::permissions(folder, fs::perms::none); }, "", {} },
        { "a symlink to this user's open folder", [&] { open(); fs::create_directory_symlink(open_folder, folder); }, "is a symlink", open_folder },
        { "a file", [&] { std::ofstream(folder) << "x"; }, "is not a folder", {} },
        { "another user's open folder",
            [&] {
                open();
                fs::rename(open_folder, folder);
                ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            },
            "belongs to user", folder },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.why);
        if (std::string_view(test.why) == "another user's open folder" && ::geteuid() != 0) {
            std::printf("not root: the row with another user's folder is left out\n");
            continue;
        }
        fs::remove_all(folder);
        fs::remove_all(open_folder);
        test.make();
        auto const before = test.unchanged.empty() ? 0 : mode_of(test.unchanged);
        auto made = platform::make_or_narrow_private_directory(folder);
        if (*test.error == '\0') {
            ASSERT_TRUE(made) << made.error().message();
            EXPECT_EQ(mode_of(folder), 0700u);
        } else {
            ASSERT_FALSE(made);
            EXPECT_NE(made.error().message().find(test.error), std::string::npos) << made.error().message();
        }
        if (!test.unchanged.empty()) {
            EXPECT_EQ(mode_of(test.unchanged), before) << test.unchanged;
        }
    }
}

}
