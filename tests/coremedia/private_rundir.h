#pragma once
// Every test publishes into a runtime directory of its own, so tests run in parallel.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

class PrivateRundir {
public:
    PrivateRundir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "coremedia-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        m_path = pattern;
        ::setenv("PLATFORM_RUNDIR", m_path.c_str(), 1);
    }
    ~PrivateRundir()
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};
