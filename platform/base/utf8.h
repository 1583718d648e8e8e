#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

// Decodes the code point at `at` and moves `at` past it; nothing, and `at`
// unmoved, for an ill-formed sequence (overlong forms, surrogates, code points
// beyond U+10FFFF, a truncated or broken sequence).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}
