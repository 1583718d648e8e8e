#include <vcam_core/activation.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <platform/base/utf8.h>
#include <vcam_core/device_contract.h>

#include "../qlvc_activation.h"
#include "activation.h"

namespace vcam_core::sink::macos {

namespace {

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

void activation_trampoline(std::int32_t code, char const* message, void* context) noexcept
{
    try {
        auto text = platform::lossy_utf8(message ? std::string_view(message) : std::string_view());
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
