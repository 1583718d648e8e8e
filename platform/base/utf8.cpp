/*
 * UTF-8 decoding built on one scanner, sequence_at, which gives a code point and its length, or
 * for ill-formed input the number of bytes to skip. decode_utf8 advances only past valid
 * sequences, is_valid_utf8 stops at the first invalid one, and lossy_utf8 uses the skip length to
 * write one U+FFFD per ill-formed run.
 */
#include <platform/base/utf8.h>

namespace platform {

namespace {

// The sequence at `at`: its code point and length when well-formed, else
// nothing and the length of its longest valid start (at least one byte).
struct Sequence {
    std::optional<char32_t> point;
    std::size_t length;
};

Sequence sequence_at(std::string_view text, std::size_t at)
{
    auto const lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return { lead, 1 };
    // The second byte's range rules out overlong forms, surrogates and code
    // points beyond U+10FFFF.
    std::size_t length = 0;
    // The usual continuation range; the leads E0, ED, F0 and F4 narrow it for the second byte
    // only.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs A0 to BF, so E0 80 80, an overlong form, fails at its second byte; ED stops at
        // 9F, which leaves out the surrogates.
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    }
    // C0, C1, bare continuation bytes and F5 to FF start no valid sequence.
    if (length == 0)
        return { std::nullopt, 1 };
    // Keeps the lead's payload bits, 0x1F, 0x0F or 0x07 by length; for example C3 A9 gives (0x03
    // << 6) | 0x29 = 0xE9.
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        // A truncated sequence reports the i bytes seen so far as one bad run.
        if (at + i >= text.size())
            return { std::nullopt, i };
        auto const next = static_cast<unsigned char>(text[at + i]);
        bool const fits = i == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
        if (!fits)
            return { std::nullopt, i };
        point = (point << 6) | (next & 0x3F);
    }
    return { point, length };
}

}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at)
{
    auto const sequence = sequence_at(text, at);
    if (sequence.point)
        at += sequence.length;
    return sequence.point;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        if (!decode_utf8(text, at))
            return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto const sequence = sequence_at(text, at);
        if (sequence.point)
            result.append(text.substr(at, sequence.length));
        else
            result += "\xEF\xBF\xBD";
        // Advances by the whole sequence, or by the bad run of at least one byte, so the loop
        // always makes progress.
        at += sequence.length;
    }
    return result;
}

}
