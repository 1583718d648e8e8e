#pragma once
// Unpacks a release (a gzip tar holding one "<Name>.app/" folder) with
// libarchive. Internal to the update component.

#include <platform/base/error.h>
#include <platform/updater/updater.h>

#include <filesystem>

namespace platform::updater {

// Unpacks the archive open at `archive_fd` (read from its start) into
// `destination` (an empty folder) and returns the path of the bundle inside it.
// Refuses absolute paths, ".." components, links that lead outside the bundle
// (followed through the links the archive makes), hard links to anything but a
// file unpacked before them, device files, fifos and sockets, more entries or
// more bytes than the limits allow (each entry counted at its declared size, so
// sparse ones too), paths or link targets deeper or longer than the limits,
// and anything outside the one bundle folder. Any error or warning from
// writing an entry (a full disk) is a failure with the system's reason.
// Modes lose setuid, setgid, sticky and group or other write bits.
Result<std::filesystem::path> unpack_bundle(int archive_fd, std::filesystem::path const& destination, Limits const&);

}
