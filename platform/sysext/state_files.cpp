/*
 * Makes the state folder, with its parents, and then one subfolder inside it as private
 * directories, returning the subfolder's path.
 */
#include <platform/sysext/state_files.h>

#include <platform/base/private_directory.h>

namespace platform::sysext {

Result<std::filesystem::path> state_folder(std::filesystem::path const& state_directory, std::string_view sub)
{
    TRY(make_private_directory(state_directory, { .parents = true, .tighten = true }));
    auto folder = state_directory / sub;
    TRY(make_private_directory(folder, { .tighten = true }));
    return folder;
}

}
