#pragma once
// Folders that hold what only this user may reach (sockets, locks, markers):
// owned by this user, mode 0700, and not a symlink. Anyone else's folder, or
// one that others can change, could be swapped between a check and its use.
//
// Each check looks at the folder itself (lstat), never through a link; the
// errors name the folder and what is wrong with it.

#include <filesystem>

#include <platform/base/error.h>

namespace platform {

enum class DirectoryPresence {
    Missing,
    Private,
};

// Missing, or a private folder of this user; anything else is an error.
Result<DirectoryPresence> inspect_private_directory(std::filesystem::path const&);

// Makes the folder (not its parents) with mode 0700 when missing, then checks it.
Result<> make_private_directory(std::filesystem::path const&);

// The same, for a folder of this user's own that an earlier version may have
// made open to others: an existing folder of this user is narrowed to 0700
// first. Another user's folder, a symlink or a file is still an error.
Result<> make_or_narrow_private_directory(std::filesystem::path const&);

}
