#pragma once

#include <cstdint>

namespace vcam_core::sink::macos {

// The bridge's callback: turns a code and a message back into an Activation
// and text, and calls the ActivationCallback that `context` points to.
void activation_trampoline(std::int32_t code, char const* message, void* context) noexcept;

}
