/*
 * TempDir makes a unique directory with mkdtemp and removes it recursively when destroyed;
 * PrivateRundir owns one and points PLATFORM_RUNDIR at it while it lives, then restores the
 * earlier value or its absence.
 */
#include <tests/support/temp_dir.h>

#include <cstdio>
#include <cstdlib>

namespace test_support {

TempDir::TempDir(std::string const& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the X's in place, so pattern holds the created name afterwards.
    if (!::mkdtemp(pattern.data())) {
        std::perror(("mkdtemp " + pattern).c_str());
        std::abort();
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored; // nothing to do about a directory that cannot go
    std::filesystem::remove_all(m_path, ignored);
}

PrivateRundir::PrivateRundir(std::string const& prefix)
    : m_dir(prefix)
{
    if (char const* previous = std::getenv("PLATFORM_RUNDIR"))
        m_previous = previous;
    ::setenv("PLATFORM_RUNDIR", m_dir.path().c_str(), 1);
}

// The body runs before m_dir is destroyed, so the variable is restored before the directory is
// removed.
PrivateRundir::~PrivateRundir()
{
    if (m_previous)
        ::setenv("PLATFORM_RUNDIR", m_previous->c_str(), 1);
    else
        ::unsetenv("PLATFORM_RUNDIR");
}

}
