#pragma once
// Where this user's sockets and locks go when no runtime folder is named: a
// name in /tmp, which any other user can take first, else a folder in this
// user's own cache, which nobody else can.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <platform/base/error.h>

namespace platform {

struct RuntimeFolderPlaces {
    // /tmp/<name>-<uid>
    std::filesystem::path shared;
    // $XDG_CACHE_HOME/<name> or ~/.cache/<name>; none with neither set.
    std::optional<std::filesystem::path> own;
};

RuntimeFolderPlaces runtime_folder_places(std::string_view name);

struct RuntimeFolder {
    std::filesystem::path path;
    // Why the shared place was passed over; empty when it was not.
    std::string passed_over;
};

// What `make` made in the shared place, else in the own one; `make` makes
// and checks what is needed in a place and returns the folder to use.
Result<RuntimeFolder> make_runtime_folder(RuntimeFolderPlaces const&,
    std::function<Result<std::filesystem::path>(std::filesystem::path const&)> const& make);

}
