// The release manifest an update endpoint serves, as its body's bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <platform/updater/http.h>
#include <platform/updater/manifest.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static auto const current = *platform::updater::Version::parse("1.4.0");
    std::string_view body(reinterpret_cast<char const*>(data), size);
    auto offer = platform::updater::manifest::read(body, current, "linux-x86_64", "the fuzzer");
    // Whatever the bytes, an offer is newer than the running version and fetched over HTTPS
    // (as the update's download checks it: the scheme in any letter case).
    if (offer && *offer) {
        auto version = platform::updater::Version::parse((*offer)->version);
        if (!version || !(current < *version) || !platform::updater::http::is_https((*offer)->url))
            std::abort();
    }
    return 0;
}
