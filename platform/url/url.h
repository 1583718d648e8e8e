#pragma once
// URLs as the WHATWG URL Standard parses and serializes them. Input is UTF-8;
// every component comes back in its serialized, ASCII form.
//
// A parse failure is an Error whose message is a short text such as
// "relative URL without a base" or "invalid IPv6 address", fit to follow
// "<what> must be a URL: ".

#include <platform/base/error.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

class Url {
public:
    // Parses `input`, relative to `base` when one is given.
    static Result<Url> parse(std::string_view input, Url const* base = nullptr);

    // The whole URL ("href").
    std::string serialize() const;

    std::string const& scheme() const { return m_scheme; }
    std::string const& username() const { return m_username; }
    std::string const& password() const { return m_password; }
    // The serialized host: a domain, "1.2.3.4", "[::1]", an opaque host or "".
    std::optional<std::string> const& host() const { return m_host; }
    // Null when the URL names no port or the scheme's default port.
    std::optional<uint16_t> port() const { return m_port; }
    // The port, or the scheme's default port when none is named.
    std::optional<uint16_t> port_or_default() const;
    std::string path() const;
    std::optional<std::string> const& query() const { return m_query; }
    std::optional<std::string> const& fragment() const { return m_fragment; }

    bool is_special() const;
    bool has_opaque_path() const { return m_has_opaque_path; }

    // "https://host:8443", or "null" for an opaque origin.
    std::string origin() const;

    bool operator==(Url const&) const = default;

private:
    friend class Parser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<uint16_t> m_port;
    bool m_has_opaque_path { false };
    std::string m_opaque_path;
    std::vector<std::string> m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// The port a special scheme uses when none is named ("https" -> 443).
std::optional<uint16_t> default_port(std::string_view scheme);

// A serialized host in the form to show a person: "xn--" labels decoded to
// Unicode. A host with nothing to decode, or one that does not decode cleanly,
// comes back unchanged.
std::string domain_to_unicode(std::string_view host);

}
