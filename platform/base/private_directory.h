#pragma once
// Folders that hold what only this user may reach (sockets, locks, markers,
// state): owned by this user, a folder and not a symlink, and nothing for its
// group or others. Anyone else's folder, or one that others can change, could
// be swapped between a check and its use.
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

struct PrivateDirectoryOptions {
    // Also makes the missing folders above it, 0700 whatever the umask (a
    // home's ~/.local/state or ~/.cache); the first that cannot be made says why.
    bool parents { false };
    // A folder of this user's that an older run left open to others is closed
    // to them; never one of another user, never through a link.
    bool tighten { false };
};

// Makes the folder with mode 0700 when missing, then checks it.
Result<> make_private_directory(std::filesystem::path const&, PrivateDirectoryOptions = {});

}
