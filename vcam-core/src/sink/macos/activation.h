#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vcam_core::sink::macos {

// The bridge's callback: turns a code and a message back into an Activation
// and text, and calls the ActivationCallback that `context` points to.
void activation_trampoline(std::int32_t code, char const* message, void* context) noexcept;

// Every ill-formed sequence becomes one U+FFFD (the longest valid prefix of a
// sequence counts as one).
std::string lossy_utf8(std::string_view);

}
