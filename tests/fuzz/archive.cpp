// Release archives, unpacked into an empty folder with small limits.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>

#include <platform/base/unique_fd.h>
#include <platform/updater/unpack.h>
#include <tests/support/temp_dir.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The folder is static, so it is made once per process and shared by every input, while the
    // archive and destination inside it are rewritten on each run.
    static test_support::TempDir const folder("quillane-fuzz-archive");
    auto const archive = folder.path() / "release.tar.gz";
    auto const destination = folder.path() / "unpacked";
    // Truncating the file means a short input leaves no bytes of the previous, longer one behind.
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<char const*>(data), std::streamsize(size));
    fs::create_directory(destination);
    platform::updater::Limits limits;
    // The small limits (1 << 20 = 1048576 bytes, 64 entries) bound the work and disk use of each
    // run.
    limits.max_unpacked_bytes = 1 << 20;
    limits.max_archive_entries = 64;
    platform::UniqueFd const fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        std::abort();
    (void)platform::updater::unpack_bundle(fd.get(), destination, limits);
    // Removing the destination means the next input unpacks into an empty folder again.
    fs::remove_all(destination);
    return 0;
}
