#pragma once
// URL patterns of the kind access control grants by: a scheme, a host that is
// either exact or "*." followed by a domain (any one first label), an optional
// port, and a path that is exact or ends in the wildcard "*" ("/*" is any path).
//
//   https://www.example.net/*     https://*.preview.example/*     http://localhost:3000/*
//
// Username, password, query and fragment are not part of a pattern and never
// stop a match. A pattern without a port matches only the scheme's default port.

#include <platform/url/url.h>

namespace platform::url {

class UrlPattern {
public:
    // Fails with a message naming the pattern when it does not parse.
    static Result<UrlPattern> compile(std::string_view pattern);

    bool matches(Url const& url) const;

    std::string const& text() const { return m_text; }

private:
    UrlPattern() = default;

    std::string m_text;
    std::string m_scheme;
    // The whole host, or with m_any_first_label the domain after "*.".
    std::string m_host;
    bool m_any_first_label { false };
    std::optional<uint16_t> m_port;
    std::string m_path;
    bool m_path_wildcard { false };
};

}
