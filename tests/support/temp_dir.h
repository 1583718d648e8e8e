#pragma once
// A fresh directory under the temporary directory, removed with everything in
// it when the owner goes (also when the test failed), and the platform's
// runtime directory of one test, so tests run in parallel.

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class TempDir {
public:
    // Named "<prefix>-XXXXXX"; aborts the test program when none can be made.
    explicit TempDir(std::string const& prefix);
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets PLATFORM_RUNDIR of this process to a new directory, and restores what
// it was when it goes. Child processes inherit it.
class PrivateRundir {
public:
    explicit PrivateRundir(std::string const& prefix = "quillane-rundir");
    ~PrivateRundir();
    PrivateRundir(PrivateRundir const&) = delete;
    PrivateRundir& operator=(PrivateRundir const&) = delete;

    std::filesystem::path const& path() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::optional<std::string> m_previous;
};

}
