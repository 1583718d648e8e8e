#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Decodes the code point at `at` and moves `at` past it; nothing, and `at`
// unmoved, for an ill-formed sequence (overlong forms, surrogates, code points
// beyond U+10FFFF, a truncated or broken sequence).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with each ill-formed sequence replaced by one U+FFFD: the longest
// start of a valid sequence counts as one ("\xE2\x80" is one), any other
// byte as one of its own ("\xC0\xAF" is two).
std::string lossy_utf8(std::string_view text);

}
