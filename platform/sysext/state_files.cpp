#include <platform/sysext/state_files.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/base/unique_fd.h>

namespace platform::sysext {

namespace {

Result<> make_private(std::filesystem::path const& folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return std::unexpected(Error::from_errno(fmt::format("mkdir {}", folder.string()), errno));
    if (::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(Error::from_errno(fmt::format("chmod {}", folder.string()), errno));
    return {};
}

}

Result<std::filesystem::path> state_folder(std::filesystem::path const& state_directory, std::string_view sub)
{
    // The parents are the user's own (~/.local/state), made as the user's umask says.
    std::error_code error;
    std::filesystem::create_directories(state_directory.parent_path(), error);
    TRY(make_private(state_directory));
    auto folder = state_directory / sub;
    TRY(make_private(folder));
    return folder;
}

Result<> write_atomically(std::filesystem::path const& path, std::string_view content)
{
    auto temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file)
        return std::unexpected(Error::from_errno(fmt::format("create {}", temporary), errno));
    auto discard = [&](std::string const& what) {
        int const error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(Error::from_errno(what, error));
    };
    for (std::size_t written = 0; written < content.size();) {
        auto const n = ::write(file.get(), content.data() + written, content.size() - written);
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
