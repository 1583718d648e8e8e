/*
 * Decides whether a page may call a command. `LabelPattern` accepts only label characters and "*",
 * and matches a label with a recursive glob. `RuntimeAuthority::is_allowed` looks the command up
 * in the allow list, parses the page URL, and accepts on the first grant whose window or web-view
 * pattern matches and whose origin rule fits the page.
 */
#include <platform/acl/acl.h>

namespace platform::acl {

namespace {

bool is_label_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || c == '-' || c == '/' || c == ':' || c == '_';
}

// Each "*" matches any run of characters, even an empty one. For example, "main-*" against
// "main-2": star is 5 and the prefix "main-" matches, leaving pattern "" and text "2". Skip 0
// compares "" with "2" and fails; skip 1 compares "" with "" and succeeds. Later stars are handled
// by the recursive call.
bool glob_matches(std::string_view pattern, std::string_view text)
{
    auto star = pattern.find('*');
    if (star == std::string_view::npos)
        return pattern == text;
    if (!text.starts_with(pattern.substr(0, star)))
        return false;
    pattern.remove_prefix(star + 1);
    // The text is cut by `star` as well, because the prefix just compared is exactly `star`
    // characters long.
    text.remove_prefix(star);
    for (size_t skip = 0; skip <= text.size(); ++skip) {
        if (glob_matches(pattern, text.substr(skip)))
            return true;
    }
    return false;
}

// Exactly the application's origin: no port and no credentials either.
bool is_app_origin(url::Url const& page)
{
    return page.scheme() == APP_ORIGIN_SCHEME && page.host() == APP_ORIGIN_HOST && !page.port() && page.username().empty()
        && page.password().empty();
}

}

Result<LabelPattern> LabelPattern::compile(std::string_view pattern)
{
    // An empty pattern is refused, so a grant cannot hold a pattern that matches only an empty
    // label.
    if (pattern.empty())
        return fail("invalid label pattern \"\": empty");
    for (char c : pattern) {
        if (c != '*' && !is_label_character(c))
            return fail("invalid label pattern \"{}\": '{}' is not a label character", pattern, c);
    }
    return LabelPattern(std::string(pattern));
}

bool LabelPattern::matches(std::string_view label) const
{
    return glob_matches(m_text, label);
}

RuntimeAuthority::RuntimeAuthority(std::map<std::string, Manifest> manifests, AllowList allowed)
    : m_manifests(std::move(manifests))
    , m_allowed(std::move(allowed))
{
}

bool RuntimeAuthority::is_allowed(std::string_view command, std::string_view window, std::string_view webview, std::string_view page_url) const
{
    // A command that the allow list does not hold is refused, whatever the manifests define; the
    // manifests are not consulted here.
    auto grants = m_allowed.find(command);
    if (grants == m_allowed.end())
        return false;
    auto page = url::Url::parse(page_url);
    if (!page)
        return false;
    for (auto const& grant : grants->second) {
        auto label_matches = [](auto const& patterns, std::string_view label) {
            for (auto const& pattern : patterns) {
                if (pattern.matches(label))
                    return true;
            }
            return false;
        };
        // Either label may match: the window or the web view.
        if (!label_matches(grant.windows, window) && !label_matches(grant.webviews, webview))
            continue;
        // A grant without a remote pattern accepts only pages of the app's own origin.
        if (grant.remote ? grant.remote->matches(*page) : is_app_origin(*page))
            return true;
    }
    return false;
}

}
