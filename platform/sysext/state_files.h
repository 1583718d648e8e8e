#pragma once
// Internal: the stand-in's per-user state (approvals, running records, the
// extensions' output) is only this user's to read: folders 0700, files 0600.

#include <filesystem>
#include <string_view>

#include <platform/base/error.h>
#include <platform/base/private_file.h>

namespace platform::sysext {

// Makes `state_directory`/`sub` (and the state folder itself, and its missing
// parents) and returns it: private folders of this user, also when an older
// run left them open to others.
Result<std::filesystem::path> state_folder(std::filesystem::path const& state_directory, std::string_view sub);

}
