#pragma once
// Access control for page commands. The shell asks the RuntimeAuthority before
// it passes any call of a page to the command dispatcher: a call is allowed
// only when the allow list holds the command and one of its grants matches
// both the calling window (or web view) and the page's origin. Nothing else is
// allowed; permissions that exist in a manifest but that no grant carries
// allow nothing. Built once at start-up, immutable afterwards, safe to query
// from any thread.

#include <platform/base/error.h>
#include <platform/url/url_pattern.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::acl {

// Pages of the application's own origin (its embedded assets) are served
// under this scheme and host.
inline constexpr std::string_view APP_ORIGIN_SCHEME = "quillane";
inline constexpr std::string_view APP_ORIGIN_HOST = "localhost";

struct Permission {
    std::string identifier;
    std::vector<std::string> allow; // command names
    std::vector<std::string> deny;
};

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions;
};

// The permissions that the shell, one of its plug-ins or the application
// itself define for their commands.
struct Manifest {
    std::string name;
    std::map<std::string, Permission> permissions;
    std::optional<PermissionSet> default_set;
};

// A window or web-view label pattern: the label itself, where "*" stands for
// any run of characters.
class LabelPattern {
public:
    static Result<LabelPattern> compile(std::string_view pattern);
    bool matches(std::string_view label) const;
    std::string const& text() const { return m_text; }

private:
    explicit LabelPattern(std::string text)
        : m_text(std::move(text))
    {
    }
    std::string m_text;
};

struct Grant {
    // Empty: pages of the application's own origin.
    std::optional<url::UrlPattern> remote;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
};

// Command name -> its grants, in the order the capability lists them.
using AllowList = std::map<std::string, std::vector<Grant>, std::less<>>;

class RuntimeAuthority {
public:
    RuntimeAuthority(std::map<std::string, Manifest> manifests, AllowList allowed);

    // `page_url` is the page's current address; one that does not parse is refused.
    bool is_allowed(std::string_view command, std::string_view window, std::string_view webview, std::string_view page_url) const;

    std::map<std::string, Manifest> const& manifests() const { return m_manifests; }
    AllowList const& allowed_commands() const { return m_allowed; }

private:
    std::map<std::string, Manifest> m_manifests;
    AllowList m_allowed;
};

}
