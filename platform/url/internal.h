#pragma once
// Helpers shared by the parser and the host parser.

#include <platform/url/url.h>
#include <platform/base/hex.h>

namespace platform::url {

enum class PercentEncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
};

enum class HostKind {
    Domain, // special schemes: IDNA, IPv4, IPv6
    Opaque, // other schemes: IPv6 or percent-encoded text
};

bool is_special_scheme(std::string_view scheme);
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
std::string ascii_lowercase(std::string_view input);
std::string percent_decode(std::string_view input);
std::string percent_encode(std::string_view input, PercentEncodeSet set);
Result<std::string> parse_host(std::string_view input, HostKind kind);

}
