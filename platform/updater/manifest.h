#pragma once
// The release manifest: what the update endpoint says is the newest release.

#include <platform/updater/updater.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::updater::manifest {

// The release a manifest offers for one target.
struct Offer {
    std::string version;
    std::string url;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Nothing when the manifest's version is not newer than `current`. `source`
// names where the body came from, for the errors.
Result<std::optional<Offer>> read(std::string_view body, Version const& current, std::string_view target, std::string_view source);

}
