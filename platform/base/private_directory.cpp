/*
 * Creates and checks folders that only this user may reach. `make_private_directory` can create
 * missing parents, creates the folder itself with mode 0700 and can tighten an existing folder. It
 * always finishes with `inspect_private_directory`, which uses lstat to reject symlinks,
 * non-folders, folders of other users, and any group or other permission bits.
 */
#include <platform/base/private_directory.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/base/unique_fd.h>

namespace platform {

namespace {

// Creates each component of the parent path in turn, starting with "/" for an absolute path.
// EEXIST is accepted, so a component that exists but is not a folder fails at the next mkdir below
// it.
Result<> make_parents(std::filesystem::path const& path)
{
    std::filesystem::path made;
    for (auto const& part : path.parent_path()) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(Error::from_errno(fmt::format("mkdir {}", made.string()), errno));
    }
    return {};
}

// Through a descriptor of the folder itself, so a link swapped in meanwhile is not followed.
Result<> close_to_others(std::filesystem::path const& path)
{
    // Returns success without changing anything when the path is a link, cannot be opened, belongs
    // to another user or is already closed to others.
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status { };
    // What it is instead, the check after this says.
    if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) == 0)
        return {};
    // Keeps the owner bits and the setuid, setgid and sticky bits and drops the rest: for example,
    // 0755 becomes 0700.
    if (::fchmod(folder.get(), status.st_mode & 07700) != 0)
        return std::unexpected(Error::from_errno(fmt::format("chmod {}", path.string()), errno));
    return {};
}

}

Result<DirectoryPresence> inspect_private_directory(std::filesystem::path const& path)
{
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0) {
        // Only a missing path counts as Missing; any other lstat failure is an error.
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
    // For example, 0750 is refused because its group has read and execute.
    if ((status.st_mode & 077) != 0)
        return fail("{} has mode {:04o}; its group and others must have no access", path.string(), status.st_mode & 07777);
    return DirectoryPresence::Private;
}

Result<> make_private_directory(std::filesystem::path const& path, PrivateDirectoryOptions options)
{
    if (options.parents)
        TRY(make_parents(path));
    // An existing folder is accepted here; the final inspection decides whether it can be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(Error::from_errno(fmt::format("mkdir {}", path.string()), errno));
    // Tightening runs before the inspection, so a folder of this user's that was left open passes
    // instead of failing.
    if (options.tighten)
        TRY(close_to_others(path));
    // Checked after making it too: the name may have been taken meanwhile.
    if (TRY(inspect_private_directory(path)) == DirectoryPresence::Missing)
        return fail("{} went away as it was made", path.string());
    return {};
}

}
