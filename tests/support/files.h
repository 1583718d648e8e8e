/*
 * Writes files together with their parent folders and the given permissions, reads files back
 * whole in binary mode, and quotes text as a single POSIX shell word.
 */
#pragma once
// Small file helpers for tests that build folders and bundles.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

inline void write_file(std::filesystem::path const& path, std::string_view content,
    std::filesystem::perms perms = std::filesystem::perms(0644))
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Setting the permissions after writing makes the result exactly `perms`, whatever the umask
    // gave the new file.
    std::filesystem::permissions(path, perms);
}

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One argument for the POSIX shell.
inline std::string shell_quoted(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}
