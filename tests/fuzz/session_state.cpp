// The session state the page reports, as JSON text.

#include <cstdint>

#include <nlohmann/json.hpp>

#include <quillane_desktop/session_state.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!json.is_discarded())
        (void)quillane_desktop::SessionState::from_json(json);
    return 0;
}
