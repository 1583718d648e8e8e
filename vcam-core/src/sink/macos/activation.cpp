#include <vcam_core/activation.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <vcam_core/device_contract.h>

#include "../qlvc_activation.h"
#include "activation.h"

namespace vcam_core::sink::macos {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Every callback handed over stays alive, and reachable, for the rest of the process.
ActivationCallback* keep(ActivationCallback callback)
{
    static std::mutex lock;
    static auto* const kept = new std::vector<std::unique_ptr<ActivationCallback>>;
    auto owned = std::make_unique<ActivationCallback>(std::move(callback));
    auto* const address = owned.get();
    std::lock_guard guard(lock);
    kept->push_back(std::move(owned));
    return address;
}

}

std::string lossy_utf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text += char(lead);
            ++i;
            continue;
        }
        // Length of the sequence and the range its second byte must lie in.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // no overlong forms
            if (lead == 0xED)
                high = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F; // nothing above U+10FFFF
        }
        std::size_t valid = length == 0 ? 0 : 1;
        if (valid && i + 1 < bytes.size()) {
            auto const second = static_cast<unsigned char>(bytes[i + 1]);
            if (second >= low && second <= high) {
                valid = 2;
                while (valid < length && i + valid < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[i + valid])))
                    ++valid;
            }
        }
        if (length != 0 && valid == length) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text += replacement_character;
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return text;
}

void activation_trampoline(std::int32_t code, char const* message, void* context) noexcept
{
    try {
        auto text = lossy_utf8(message ? std::string_view(message) : std::string_view());
        // 0, 1 and 2 stay; every other code, -1 included, is a failure.
        auto const kind = static_cast<Activation>(std::min<std::uint32_t>(static_cast<std::uint32_t>(code), 3));
        (*static_cast<ActivationCallback*>(context))(kind, std::move(text));
    } catch (...) {
        // Nothing may cross back into the system's code.
        std::fputs("activation callback failed; ending the process\n", stderr);
        std::abort();
    }
}

void activate_extension(ActivationCallback callback)
{
    // Never freed: a request may report any number of times, for as long as the process runs.
    auto* const kept = keep(std::move(callback));
    std::string const identifier(ACTIVATION_IDENTIFIER);
    qlvc_activate(identifier.c_str(), activation_trampoline, kept);
}

}
