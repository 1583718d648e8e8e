/*
 * Replaces a file as a whole: the content is written to a temporary file of mode 0600 beside the
 * target, which `rename` then puts in place of the target.
 */
#include <platform/base/private_file.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <platform/base/unique_fd.h>

namespace platform {

Result<> write_atomically(std::filesystem::path const& path, std::string_view content)
{
    // The temporary file sits in the same folder, so the rename stays on one filesystem and swaps
    // the file in one step.
    auto temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file)
        return std::unexpected(Error::from_errno(fmt::format("create {}", temporary), errno));
    auto discard = [&](std::string const& what) {
        // errno is saved before `unlink`, which could overwrite it.
        int const error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(Error::from_errno(what, error));
    };
    for (std::size_t written = 0; written < content.size();) {
        auto const n = ::write(file.get(), content.data() + written, content.size() - written);
        // Interrupted writes are retried, and short writes go on from `written` until the whole
        // content is out.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return discard("write " + temporary);
        written += std::size_t(n);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return discard(fmt::format("rename {} to {}", temporary, path.string()));
    return {};
}

}
