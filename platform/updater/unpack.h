#pragma once
// Unpacks a release (a gzip tar holding one "<Name>.app/" folder) with
// libarchive. Internal to the update component.

#include <platform/base/error.h>
#include <platform/updater/updater.h>

#include <filesystem>

namespace platform::updater {

// Unpacks into `destination` (an empty folder) and returns the path of the
// bundle inside it. Refuses absolute paths, ".." components, links that point
// outside the bundle, device files, fifos and sockets, more entries or more
// bytes than the limits allow, and anything outside the one bundle folder.
Result<std::filesystem::path> unpack_bundle(std::filesystem::path const& archive, std::filesystem::path const& destination, Limits const&);

}
