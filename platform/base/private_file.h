#pragma once
// Files only this user may read, written whole or not at all.

#include <filesystem>
#include <string_view>

#include <platform/base/error.h>

namespace platform {

// Replaces `path` with a new file of mode 0600: written under a name of its
// own beside it, then renamed, so readers never see half of it and several
// writers never write into one another's file. The temporary name starts with
// '.', which no identifier does.
Result<> write_atomically(std::filesystem::path const& path, std::string_view content);

}
