/*
 * Compiles the text of an access grant pattern into its parts: a lowercase scheme, a host parsed
 * by the same host parser that URLs use, an optional port that differs from the scheme's default,
 * and a path with an optional trailing wildcard. matches then checks a parsed Url against those
 * parts. compile checks the text piece by piece and reports the first problem, with a message that
 * quotes the whole pattern. matches compares the Url's scheme, host, effective port and path with
 * the stored parts, so both sides are in serialized form when they are compared.
 */
#include <platform/url/internal.h>
#include <platform/url/url_pattern.h>

namespace platform::url {

namespace {

// Accepts a letter followed by letters, digits, '+', '-' or '.'. Empty text fails.
bool is_scheme(std::string_view scheme)
{
    if (scheme.empty() || !is_ascii_alpha(scheme[0]))
        return false;
    for (char c : scheme) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

}

Result<UrlPattern> UrlPattern::compile(std::string_view text)
{
    auto invalid = [text](std::string_view why) { return fail("invalid URL pattern \"{}\": {}", text, why); };

    UrlPattern pattern;
    pattern.m_text = text;

    auto separator = text.find("://");
    if (separator == std::string_view::npos)
        return invalid("expected <scheme>://<host>/<path>");
    if (!is_scheme(text.substr(0, separator)))
        return invalid("invalid scheme");
    pattern.m_scheme = ascii_lowercase(text.substr(0, separator));

    auto rest = text.substr(separator + 3);
    auto path_start = rest.find('/');
    if (path_start == std::string_view::npos)
        return invalid("missing path");
    auto authority = rest.substr(0, path_start);
    auto path = rest.substr(path_start);

    auto host = authority;
    // The last colon starts a port only when no ']' follows it. In "[::1]:8080" the port is
    // "8080". In "[::1]" the colon lies inside the brackets, so the whole authority is the host.
    auto port_separator = authority.rfind(':');
    if (port_separator != std::string_view::npos && authority.find(']', port_separator) == std::string_view::npos) {
        host = authority.substr(0, port_separator);
        auto port_text = authority.substr(port_separator + 1);
        // At most five digits keeps stoul from overflowing before the range check. "99999" passes
        // here and fails at the check below.
        if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
            return invalid("invalid port");
        auto port = std::stoul(std::string(port_text));
        if (port > 65535)
            return invalid("invalid port");
        if (port != default_port(pattern.m_scheme))
            pattern.m_port = uint16_t(port);
    }
    if (host.starts_with("*.")) {
        pattern.m_any_first_label = true;
        host.remove_prefix(2);
    }
    if (host.empty())
        return invalid("missing host");
    if (host.find('*') != std::string_view::npos)
        return invalid("a wildcard may only stand for the first label of the host");
    // The host goes through the URL host parser, so the stored host compares directly with a
    // parsed Url's serialized host.
    auto parsed_host = parse_host(host, is_special_scheme(pattern.m_scheme) ? HostKind::Domain : HostKind::Opaque);
    if (!parsed_host)
        return invalid(parsed_host.error().message());
    pattern.m_host = std::move(*parsed_host);

    if (path.ends_with('*')) {
        pattern.m_path_wildcard = true;
        path.remove_suffix(1);
    }
    if (path.find('*') != std::string_view::npos)
        return invalid("a wildcard may only end the path");
    pattern.m_path = path;
    return pattern;
}

bool UrlPattern::matches(Url const& url) const
{
    if (url.scheme() != m_scheme || !url.host())
        return false;
    auto const& host = *url.host();
    if (m_any_first_label) {
        // With "*.preview.example", m_host is "preview.example". "a.preview.example" leaves the
        // first label "a" and matches. "a.b.preview.example" leaves "a.b" and fails. The bare
        // "preview.example" fails the suffix test.
        if (!host.ends_with("." + m_host))
            return false;
        auto first_label = std::string_view(host).substr(0, host.size() - m_host.size() - 1);
        if (first_label.empty() || first_label.find('.') != std::string_view::npos)
            return false;
    } else if (host != m_host) {
        return false;
    }
    // Both sides fall back to the scheme's default port. For a scheme without a default, a pattern
    // with no port matches only URLs that have no port.
    auto wanted_port = m_port ? m_port : default_port(m_scheme);
    if (url.port_or_default() != wanted_port)
        return false;
    auto path = url.path();
    // The wildcard is a plain prefix test on the path text, so "/app*" also matches "/apple".
    return m_path_wildcard ? path.starts_with(m_path) : path == m_path;
}

}
