#include <platform/base/private_directory.h>
#include <platform/base/unique_fd.h>

#include <cerrno>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

Result<DirectoryPresence> inspect_private_directory(std::filesystem::path const& path)
{
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return DirectoryPresence::Missing;
        return std::unexpected(Error::from_errno(fmt::format("stat {}", path.string()), errno));
    }
    if (S_ISLNK(status.st_mode))
        return fail("{} is a symlink, not a folder of this user", path.string());
    if (!S_ISDIR(status.st_mode))
        return fail("{} is not a folder", path.string());
    if (status.st_uid != ::geteuid())
        return fail("{} belongs to user {}, not to this user ({})", path.string(), status.st_uid, ::geteuid());
    if ((status.st_mode & 07777) != 0700)
        return fail("{} has mode {:04o}; it must be 0700", path.string(), status.st_mode & 07777);
    return DirectoryPresence::Private;
}

Result<> make_private_directory(std::filesystem::path const& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(Error::from_errno(fmt::format("mkdir {}", path.string()), errno));
    // Checked after making it too: the name may have been taken meanwhile.
    if (TRY(inspect_private_directory(path)) == DirectoryPresence::Missing)
        return fail("{} went away as it was made", path.string());
    return {};
}

Result<> make_or_narrow_private_directory(std::filesystem::path const& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(Error::from_errno(fmt::format("mkdir {}", path.string()), errno));
    // Through the folder itself, never a link: what is narrowed is what was checked.
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status { };
    if (folder && ::fstat(folder.get(), &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & 07777) != 0700
        && ::fchmod(folder.get(), 0700) != 0)
        return std::unexpected(Error::from_errno(fmt::format("chmod {}", path.string()), errno));
    if (TRY(inspect_private_directory(path)) == DirectoryPresence::Missing)
        return fail("{} went away as it was made", path.string());
    return {};
}

}
