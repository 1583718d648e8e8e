// The URL parser and serializer.
#include <platform/url/internal.h>

#include <array>

namespace platform::url {

namespace {

// Each row gives a special scheme and its default port. The Port state drops an explicit port
// equal to this default, and file has no default.
struct SpecialScheme {
    std::string_view name;
    std::optional<uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> special_schemes { {
    { "ftp", 21 },
    { "file", std::nullopt },
    { "http", 80 },
    { "https", 443 },
    { "ws", 80 },
    { "wss", 443 },
} };

bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    return is_windows_drive_letter(s) && s[1] == ':';
}

// Returns true for "C:", "C|/x" and "c:?q", but false for "C:x" or "CC:"; a third character, if
// present, must end the segment.
bool starts_with_windows_drive_letter(std::string_view s)
{
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Dot segments are matched after path percent-encoding, which leaves '.' as is, so "%2E" and "%2e"
// count as dots.
bool is_single_dot_segment(std::string_view s)
{
    return s == "." || ascii_lowercase(s) == "%2e";
}

bool is_double_dot_segment(std::string_view s)
{
    auto lower = ascii_lowercase(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Strips every byte up to 0x20 from both ends; interior spaces and controls are left for the state
// machine.
std::string_view trim_c0_control_or_space(std::string_view input)
{
    while (!input.empty() && (unsigned char)input.front() <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && (unsigned char)input.back() <= 0x20)
        input.remove_suffix(1);
    return input;
}

// Tabs and newlines are removed everywhere in the input, not only at the ends.
std::string without_tab_or_newline(std::string_view input)
{
    std::string output;
    output.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r')
            output += c;
    }
    return output;
}

// This matches what Parser::at returns past either end, so a state can test for the end with a
// plain comparison.
constexpr int end_of_input = -1;

}

bool is_special_scheme(std::string_view scheme)
{
    for (auto const& special : special_schemes) {
        if (special.name == scheme)
            return true;
    }
    return false;
}

// The basic URL parser's state machine, without state overrides (this layer
// has no setters). Input is walked byte by byte: every byte of a non-ASCII
// code point is above 0x7e, so percent-encoding it byte by byte gives the
// standard's result.
class Parser {
public:
    Parser(std::string input, Url const* base)
        : m_input(std::move(input))
        , m_base(base)
    {
    }

    Result<Url> run();

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // Negative or past-the-end indexes read as end_of_input. Bytes come back as 0–255, so they
    // never collide with −1.
    int at(ptrdiff_t index) const
    {
        if (index < 0 || size_t(index) >= m_input.size())
            return end_of_input;
        return (unsigned char)m_input[index];
    }
    // Gives the input after the current byte, used for one-character lookahead such as a second
    // '/'.
    std::string_view remaining() const
    {
        size_t start = size_t(m_pointer + 1);
        return start < m_input.size() ? std::string_view(m_input).substr(start) : std::string_view();
    }
    // Gives the input from the current byte on, which the Windows drive letter checks in the file
    // states need.
    std::string_view rest_from_pointer() const
    {
        return size_t(m_pointer) < m_input.size() ? std::string_view(m_input).substr(size_t(m_pointer)) : std::string_view();
    }

    // Drops the last segment. The exception is a file URL whose only segment is a normalized drive
    // letter such as "C:": it keeps that segment, so ".." cannot climb above the drive.
    void shorten_path()
    {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty())
            path.pop_back();
    }

    // Copies credentials, host and port together; callers that need the path or query copy them
    // separately.
    void copy_authority_from_base()
    {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }

    std::string m_input;
    Url const* m_base;
    Url m_url;
    State m_state { State::SchemeStart };
    // Collects the current scheme, authority, host, port, path segment or query until a delimiter
    // ends it.
    std::string m_buffer;
    // The first '@' in the authority sets this; each later '@' is kept in the credentials as
    // "%40".
    bool m_at_sign_seen { false };
    // Tracks an open '[' so that the colons of an IPv6 address are not taken as the port
    // separator.
    bool m_inside_brackets { false };
    // Set at the first ':' of the credentials; everything after it, later colons included, goes to
    // the password.
    bool m_password_token_seen { false };
    // Signed so the Scheme state can set it to −1; the loop's ++ then restarts at byte 0.
    ptrdiff_t m_pointer { 0 };
};

Result<Url> Parser::run()
{
    // Each pass handles the byte at m_pointer, and a state that decrements m_pointer makes the
    // next pass re-read that byte in its new state. The pass at m_pointer == size sees
    // end_of_input, and the loop stops after it unless that pass stepped back.
    for (;; ++m_pointer) {
        int c = at(m_pointer);
        // Computed before the switch, so the Relative state, which sets the scheme, recomputes it
        // itself.
        bool special = m_url.is_special();
        bool is_slash_or_special_backslash = c == '/' || (special && c == '\\');

        switch (m_state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                m_buffer += ascii_lowercase(std::string(1, char(c)));
                m_state = State::Scheme;
            } else {
                m_state = State::NoScheme;
                --m_pointer;
            }
            break;

        case State::Scheme:
            if (c != end_of_input && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                m_buffer += ascii_lowercase(std::string(1, char(c)));
            } else if (c == ':') {
                m_url.m_scheme = std::move(m_buffer);
                m_buffer.clear();
                if (m_url.m_scheme == "file") {
                    m_state = State::File;
                } else if (m_url.is_special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                    m_state = State::SpecialRelativeOrAuthority;
                } else if (m_url.is_special()) {
                    m_state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    m_state = State::PathOrAuthority;
                    ++m_pointer;
                } else {
                    // Anything else after "scheme:" is an opaque path, as in "mailto:x@y".
                    m_url.m_has_opaque_path = true;
                    m_state = State::OpaquePath;
                }
            } else {
                // The input was not a scheme after all, e.g. "a b". The buffer is discarded and
                // parsing restarts at byte 0 in NoScheme.
                m_buffer.clear();
                m_state = State::NoScheme;
                m_pointer = -1;
            }
            break;

        case State::NoScheme:
            // A base with an opaque path can only resolve a fragment-only input such as "#x",
            // which keeps the base's scheme, path and query.
            if (!m_base || (m_base->m_has_opaque_path && c != '#'))
                return fail("relative URL without a base");
            if (m_base->m_has_opaque_path && c == '#') {
                m_url.m_scheme = m_base->m_scheme;
                m_url.m_has_opaque_path = true;
                m_url.m_opaque_path = m_base->m_opaque_path;
                m_url.m_query = m_base->m_query;
                m_url.m_fragment = "";
                m_state = State::Fragment;
            } else {
                m_state = m_base->m_scheme != "file" ? State::Relative : State::File;
                --m_pointer;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            // With the same special scheme as the base, "//" starts a new authority, and anything
            // else is resolved against the base.
            if (c == '/' && remaining().starts_with('/')) {
                m_state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
            } else {
                m_state = State::Relative;
                --m_pointer;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                m_state = State::Authority;
            } else {
                m_state = State::Path;
                --m_pointer;
            }
            break;

        case State::Relative:
            m_url.m_scheme = m_base->m_scheme;
            special = m_url.is_special();
            if (c == '/' || (special && c == '\\')) {
                m_state = State::RelativeSlash;
            } else {
                // Without a leading slash, parsing starts from the base's authority, path and
                // query. "?q" replaces only the query, "#f" only the fragment, and empty input
                // copies the base without a fragment. Other text drops the query and the last
                // segment, so "c" against "/a/b" gives "/a/c".
                copy_authority_from_base();
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = "";
                    m_state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = "";
                    m_state = State::Fragment;
                } else if (c != end_of_input) {
                    m_url.m_query.reset();
                    shorten_path();
                    m_state = State::Path;
                    --m_pointer;
                }
            }
            break;

        case State::RelativeSlash:
            // For special schemes a backslash counts as '/', so two slashes of either kind start a
            // new authority.
            if (special && (c == '/' || c == '\\')) {
                m_state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                m_state = State::Authority;
            } else {
                // A single slash keeps the base's authority but replaces its whole path.
                copy_authority_from_base();
                m_state = State::Path;
                --m_pointer;
            }
            break;

        case State::SpecialAuthoritySlashes:
            // The slashes are optional for special schemes: "http:example.com" still reaches
            // Authority with host example.com.
            if (c == '/' && remaining().starts_with('/')) {
                m_state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
            } else {
                m_state = State::SpecialAuthorityIgnoreSlashes;
                --m_pointer;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                m_state = State::Authority;
                --m_pointer;
            }
            break;

        case State::Authority:
            // On '@' the buffered text becomes credentials: the first ':' splits username from
            // password, and each byte is userinfo-encoded. For "a@b@h", the second '@' prepends
            // "%40" to "b", giving username "a%40b".
            if (c == '@') {
                if (m_at_sign_seen)
                    m_buffer.insert(0, "%40");
                m_at_sign_seen = true;
                for (char b : m_buffer) {
                    if (b == ':' && !m_password_token_seen) {
                        m_password_token_seen = true;
                        continue;
                    }
                    auto encoded = percent_encode(std::string_view(&b, 1), PercentEncodeSet::Userinfo);
                    (m_password_token_seen ? m_url.m_password : m_url.m_username) += encoded;
                }
                m_buffer.clear();
            } else if (c == end_of_input || is_slash_or_special_backslash || c == '?' || c == '#') {
                if (m_at_sign_seen && m_buffer.empty())
                    return fail("missing host");
                // No '@' followed, so the buffered text was the host; this rewinds to its first
                // byte so Host parses it again. At the '/' of "//h/" the buffer is "h", the
                // pointer moves back two, and the loop's ++ lands on 'h'.
                m_pointer -= ptrdiff_t(m_buffer.size()) + 1;
                m_buffer.clear();
                m_state = State::Host;
            } else {
                m_buffer += char(c);
            }
            break;

        case State::Host:
            // Because brackets are tracked, "[::1]:80" splits at the colon after ']'.
            if (c == ':' && !m_inside_brackets) {
                if (m_buffer.empty())
                    return fail("missing host");
                m_url.m_host = TRY(parse_host(m_buffer, special ? HostKind::Domain : HostKind::Opaque));
                m_buffer.clear();
                m_state = State::Port;
            } else if (c == end_of_input || is_slash_or_special_backslash || c == '?' || c == '#') {
                --m_pointer;
                // Special schemes require a host. Other schemes accept an empty one, which
                // parse_host returns as an empty string.
                if (special && m_buffer.empty())
                    return fail("missing host");
                m_url.m_host = TRY(parse_host(m_buffer, special ? HostKind::Domain : HostKind::Opaque));
                m_buffer.clear();
                m_state = State::PathStart;
            } else {
                if (c == '[')
                    m_inside_brackets = true;
                if (c == ']')
                    m_inside_brackets = false;
                m_buffer += char(c);
            }
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                m_buffer += char(c);
            } else if (c == end_of_input || is_slash_or_special_backslash || c == '?' || c == '#') {
                if (!m_buffer.empty()) {
                    uint32_t port = 0;
                    for (char digit : m_buffer) {
                        // Checking after every digit keeps the value bounded. Leading zeros are
                        // accepted, so "0080" is 80, which for http is then dropped as the
                        // default.
                        port = port * 10 + uint32_t(digit - '0');
                        if (port > 65535)
                            return fail("invalid port number");
                    }
                    // Comparing with nullopt is false, so schemes without a default port keep any
                    // valid port given.
                    if (port == default_port(m_url.m_scheme))
                        m_url.m_port.reset();
                    else
                        m_url.m_port = uint16_t(port);
                    m_buffer.clear();
                }
                m_state = State::PathStart;
                --m_pointer;
            } else {
                return fail("invalid port number");
            }
            break;

        case State::File:
            // The host starts out empty rather than absent, so serialize() writes "//" for file
            // URLs.
            m_url.m_scheme = "file";
            m_url.m_host = "";
            if (c == '/' || c == '\\') {
                m_state = State::FileSlash;
            } else if (m_base && m_base->m_scheme == "file") {
                m_url.m_host = m_base->m_host;
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = "";
                    m_state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = "";
                    m_state = State::Fragment;
                } else if (c != end_of_input) {
                    m_url.m_query.reset();
                    // Input such as "C:/x" names a new drive and discards the base path. Otherwise
                    // the base path loses its last segment, as in the Relative state.
                    if (!starts_with_windows_drive_letter(rest_from_pointer()))
                        shorten_path();
                    else
                        m_url.m_path.clear();
                    m_state = State::Path;
                    --m_pointer;
                }
            } else {
                m_state = State::Path;
                --m_pointer;
            }
            break;

        case State::FileSlash:
            // A second slash means a host follows. With a single slash, a file base lends its host
            // and, unless the input names its own drive, its normalized drive letter as the first
            // segment.
            if (c == '/' || c == '\\') {
                m_state = State::FileHost;
            } else {
                if (m_base && m_base->m_scheme == "file") {
                    m_url.m_host = m_base->m_host;
                    if (!starts_with_windows_drive_letter(rest_from_pointer()) && !m_base->m_path.empty()
                        && is_normalized_windows_drive_letter(m_base->m_path[0]))
                        m_url.m_path.push_back(m_base->m_path[0]);
                }
                m_state = State::Path;
                --m_pointer;
            }
            break;

        case State::FileHost:
            if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
                --m_pointer;
                if (is_windows_drive_letter(m_buffer)) {
                    // The drive letter stays in the buffer and becomes the first path segment.
                    m_state = State::Path;
                } else if (m_buffer.empty()) {
                    m_url.m_host = "";
                    m_state = State::PathStart;
                } else {
                    auto host = TRY(parse_host(m_buffer, HostKind::Domain));
                    if (host == "localhost")
                        host = "";
                    m_url.m_host = std::move(host);
                    m_buffer.clear();
                    m_state = State::PathStart;
                }
            } else {
                m_buffer += char(c);
            }
            break;

        case State::PathStart:
            // Special schemes always have a path: one leading slash or backslash is consumed here,
            // and Path starts the first segment.
            if (special) {
                m_state = State::Path;
                if (c != '/' && c != '\\')
                    --m_pointer;
            } else if (c == '?') {
                m_url.m_query = "";
                m_state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = "";
                m_state = State::Fragment;
            } else if (c != end_of_input) {
                m_state = State::Path;
                if (c != '/')
                    --m_pointer;
            }
            break;

        case State::Path:
            if (c == end_of_input || is_slash_or_special_backslash || c == '?' || c == '#') {
                // ".." removes the previous segment, and "." adds nothing. When either ends at the
                // end of input, '?' or '#', it leaves an empty segment so the path keeps its
                // trailing slash: "/a/b/.." and "/a/." both give "/a/".
                if (is_double_dot_segment(m_buffer)) {
                    shorten_path();
                    if (!is_slash_or_special_backslash)
                        m_url.m_path.emplace_back();
                } else if (is_single_dot_segment(m_buffer) && !is_slash_or_special_backslash) {
                    m_url.m_path.emplace_back();
                } else if (!is_single_dot_segment(m_buffer)) {
                    // Only the first segment of a file path is normalized, turning "C|" into "C:".
                    if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(m_buffer))
                        m_buffer[1] = ':';
                    m_url.m_path.push_back(m_buffer);
                }
                m_buffer.clear();
                if (c == '?') {
                    m_url.m_query = "";
                    m_state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = "";
                    m_state = State::Fragment;
                }
            } else {
                char b = char(c);
                // Bytes are escaped as they arrive, so the dot-segment checks above see the
                // encoded text.
                m_buffer += percent_encode(std::string_view(&b, 1), PercentEncodeSet::Path);
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                m_url.m_query = "";
                m_state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = "";
                m_state = State::Fragment;
            } else if (c != end_of_input) {
                char b = char(c);
                // Opaque paths escape only controls and non-ASCII bytes; spaces stay as they are.
                m_url.m_opaque_path += percent_encode(std::string_view(&b, 1), PercentEncodeSet::C0Control);
            }
            break;

        case State::Query:
            // Query bytes are buffered and escaped at once, and special schemes also escape '\''.
            // Every transition into Query sets m_query to "" first, so it is engaged here.
            if (c == '#' || c == end_of_input) {
                *m_url.m_query += percent_encode(m_buffer, special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
                m_buffer.clear();
                if (c == '#') {
                    m_url.m_fragment = "";
                    m_state = State::Fragment;
                }
            } else {
                m_buffer += char(c);
            }
            break;

        case State::Fragment:
            if (c != end_of_input) {
                // Every transition into Fragment sets m_fragment to "" first, so it is engaged
                // when appended to.
                char b = char(c);
                *m_url.m_fragment += percent_encode(std::string_view(&b, 1), PercentEncodeSet::Fragment);
            }
            break;
        }

        if (m_pointer >= ptrdiff_t(m_input.size()))
            break;
    }
    return std::move(m_url);
}

Result<Url> Url::parse(std::string_view input, Url const* base)
{
    // A null base is allowed; relative input then fails in the NoScheme state.
    Parser parser(without_tab_or_newline(trim_c0_control_or_space(input)), base);
    return parser.run();
}

// Returns nullopt for file and for every non-special scheme.
std::optional<uint16_t> default_port(std::string_view scheme)
{
    for (auto const& special : special_schemes) {
        if (special.name == scheme)
            return special.port;
    }
    return std::nullopt;
}

bool Url::is_special() const
{
    return is_special_scheme(m_scheme);
}

std::optional<uint16_t> Url::port_or_default() const
{
    return m_port ? m_port : default_port(m_scheme);
}

// Each segment gets a leading '/', so segments "a" and "" give "/a/", and an empty list gives "".
std::string Url::path() const
{
    if (m_has_opaque_path)
        return m_opaque_path;
    std::string output;
    for (auto const& segment : m_path) {
        output += '/';
        output += segment;
    }
    return output;
}

std::string Url::serialize() const
{
    std::string output = m_scheme + ":";
    if (m_host) {
        output += "//";
        // The '@' appears only when there are credentials, and the ':' only with a non-empty
        // password.
        if (!m_username.empty() || !m_password.empty()) {
            output += m_username;
            if (!m_password.empty())
                output += ":" + m_password;
            output += '@';
        }
        output += *m_host;
        if (m_port)
            output += fmt::format(":{}", *m_port);
    } else if (!m_has_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        // Keeps "web+demo:/.//not-a-host/" from reading back as a host.
        output += "/.";
    }
    output += path();
    if (m_query)
        output += "?" + *m_query;
    if (m_fragment)
        output += "#" + *m_fragment;
    return output;
}

std::string Url::origin() const
{
    // A blob's path is parsed as a URL of its own. Only an http or https inner URL gives an
    // origin; anything else yields "null".
    if (m_scheme == "blob") {
        auto inner = Url::parse(path());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https"))
            return inner->origin();
        return "null";
    }
    if (m_scheme == "file" || !is_special())
        return "null";
    auto output = m_scheme + "://" + m_host.value_or("");
    if (m_port)
        output += fmt::format(":{}", *m_port);
    return output;
}

}
