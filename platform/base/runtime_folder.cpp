/*
 * Chooses where a runtime folder goes. The shared place is "/tmp/<name>-<euid>"; the user's own
 * place is under XDG_CACHE_HOME, or else under HOME/.cache. `make_runtime_folder` tries the shared
 * place first and falls back to the user's own place.
 */
#include <platform/base/runtime_folder.h>

#include <cstdlib>

#include <unistd.h>

namespace platform {

RuntimeFolderPlaces runtime_folder_places(std::string_view name)
{
    RuntimeFolderPlaces places { fmt::format("/tmp/{}-{}", name, ::geteuid()), std::nullopt };
    // An empty variable counts as unset. For example, with XDG_CACHE_HOME empty and HOME=/home/u,
    // the own place is /home/u/.cache/<name>.
    if (char const* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        places.own = std::filesystem::path(cache) / name;
    else if (char const* home = std::getenv("HOME"); home && *home)
        places.own = std::filesystem::path(home) / ".cache" / name;
    return places;
}

Result<RuntimeFolder> make_runtime_folder(RuntimeFolderPlaces const& places,
    std::function<Result<std::filesystem::path>(std::filesystem::path const&)> const& make)
{
    auto shared = make(places.shared);
    if (shared)
        return RuntimeFolder { std::move(*shared), {} };
    if (!places.own)
        return fail("{}; and no folder in the home to use instead: neither XDG_CACHE_HOME nor HOME is set", shared.error().message());
    auto own = make(*places.own);
    if (!own)
        return fail("{}; and no folder in the home to use instead: {}", shared.error().message(), own.error().message());
    // The fallback keeps the shared place's error message, which says why the shared place was not
    // used.
    return RuntimeFolder { std::move(*own), shared.error().message() };
}

}
