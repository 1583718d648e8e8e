#include <platform/sysext/state_files.h>

#include <cerrno>

#include <sys/stat.h>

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

}
