// Property lists from a bundle on disk.

#include <cstdint>
#include <string_view>

#include <platform/plist/plist.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto value = platform::plist::parse(std::string_view(reinterpret_cast<char const*>(data), size));
    // Only input that parses reaches the lookup along the two-key path; its result is dropped,
    // since only crashes count.
    if (value)
        (void)platform::plist::string_at(*value, { "CMIOExtension", "CMIOExtensionMachServiceName" });
    return 0;
}
