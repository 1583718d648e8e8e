// URLs from the page and the configuration: whatever parses serializes to a
// URL that parses again to the same text. A first line, if any, is the base.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <platform/url/url.h>

using platform::url::Url;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::optional<Url> base;
    if (auto newline = input.find('\n'); newline != std::string_view::npos) {
        if (auto parsed = Url::parse(input.substr(0, newline)))
            base = std::move(*parsed);
        input.remove_prefix(newline + 1);
    }
    auto url = Url::parse(input, base ? &*base : nullptr);
    if (!url)
        return 0;
    auto const text = url->serialize();
    auto again = Url::parse(text);
    if (!again || again->serialize() != text)
        std::abort();
    return 0;
}
