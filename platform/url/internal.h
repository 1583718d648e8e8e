#pragma once
// The parser's own layers, lowest first: encoding (encoding.cpp), then host
// parsing (host.cpp), then the URL parser (url.cpp). Each calls only the
// layers below it.

#include <platform/url/url.h>
#include <platform/base/hex.h>

namespace platform::url {

// encoding.cpp
enum class PercentEncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
};

inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
std::string ascii_lowercase(std::string_view input);
std::string percent_decode(std::string_view input);
std::string percent_encode(std::string_view input, PercentEncodeSet set);

// host.cpp
enum class HostKind {
    Domain, // special schemes: IDNA, IPv4, IPv6
    Opaque, // other schemes: IPv6 or percent-encoded text
};

Result<std::string> parse_host(std::string_view input, HostKind kind);

// url.cpp
bool is_special_scheme(std::string_view scheme);

}
