// Files only this user may read, written whole or not at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <platform/base/private_file.h>
#include <tests/support/files.h>
#include <tests/support/temp_dir.h>

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

TEST(PrivateFile, replaces_the_file_with_one_only_this_user_reads)
{
    test_support::TempDir folder("quillane-private-file");
    auto const path = folder.path() / "record.json";
    // The existing file is readable by others and longer than the new content. A tail of "older
    // and longer" left behind, or a 0644 mode kept, would show the file was not replaced.
    test_support::write_file(path, "older and longer", fs::perms(0644));
    // With umask 0, any 0600 seen below comes from write_atomically itself. The umask is restored
    // before the first ASSERT, which would return early and skip the restore.
    auto const previous_umask = ::umask(0);
    auto const written = platform::write_atomically(path, "new");
    ::umask(previous_umask);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
}

TEST(PrivateFile, a_failed_write_leaves_no_temporary_file)
{
    test_support::TempDir folder("quillane-private-file");
    // The target is a folder with something in it, so the final rename onto it fails after the
    // temporary file is written. A single entry left in the folder shows that file was removed.
    fs::create_directory(folder.path() / "taken");
    fs::create_directory(folder.path() / "taken" / "inside");
    auto const written = platform::write_atomically(folder.path() / "taken", "x");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("rename ")) << written.error().message();
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // A missing parent folder makes the write fail with the system's ENOENT text.
    auto const missing = platform::write_atomically(folder.path() / "missing" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().ends_with("No such file or directory")) << missing.error().message();
}

// Two writers of one path: every write lands, every read sees one of them
// whole, and no temporary file is left behind.
TEST(PrivateFile, concurrent_writers_each_land_whole)
{
    test_support::TempDir folder("quillane-private-file");
    auto const path = folder.path() / "icon.png";
    // The two contents differ in size, 100000 and 3000 bytes, so a torn file would show as a mix
    // or a truncation that matches neither.
    std::vector<std::string> const contents { std::string(100000, 'a'), std::string(3000, 'b') };
    std::atomic<int> failures { 0 };
    std::atomic<bool> writing { true };
    std::vector<std::thread> writers;
    for (auto const& content : contents) {
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!platform::write_atomically(path, content))
                    ++failures;
            }
        });
    }
    int torn = 0;
    std::thread reader([&] {
        while (writing) {
            auto const seen = read_file(path);
            // An empty read means the file is not there yet, not that a write was torn.
            if (!seen.empty() && seen != contents[0] && seen != contents[1])
                ++torn;
        }
    });
    for (auto& writer : writers)
        writer.join();
    writing = false;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}
