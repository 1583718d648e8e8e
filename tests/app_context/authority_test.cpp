/*
 * Checks the runtime command authority built from the compiled-in configuration. The eight
 * commands a page may call are allowed only from the window labelled "main", and only on a page
 * whose origin a granted pattern matches. Any other command that a manifest lists is refused even
 * there. One context is built lazily and shared by both tests, and each table row is checked
 * against all eight commands with a trace naming the command, page, window and reason.
 */
#include <desktop/config/app_context.h>

#include <gtest/gtest.h>

namespace {

// The commands the page is granted; the second test skips exactly these names when it walks the
// manifests, so this list has to match the granted set.
std::vector<std::string> const page_commands {
    "dev_log", "plugin:event|listen", "plugin:event|unlisten", "tray_update",
    "vcam_install", "vcam_start", "vcam_status", "vcam_stop",
};

platform::acl::RuntimeAuthority const& authority()
{
    // Built on the first call and kept for the process. If building throws, the static is left
    // uninitialised and the next call tries again, so each test sees the same failure.
    static auto const context = [] {
        auto result = desktop::config::build_app_context(desktop::config::EmbeddedAssets::compiled_in());
        if (!result)
            throw std::runtime_error(result.error().message());
        return std::move(*result);
    }();
    // The returned reference points into the function-local static, so it stays valid for the
    // whole run.
    return context.authority;
}

}

TEST(Authority, allows_the_eight_commands_only_to_main_on_the_granted_origins)
{
    std::string const built_in(desktop::config::default_web_url());
    // The macros are pasted into the literal at compile time, and the table's first row relies on
    // the default address being this host and path.
    ASSERT_EQ(built_in, "https://www." WEB_DOMAIN "/streaming");

    struct Case {
        std::string page;
        std::string window;
        bool allowed;
        char const* why;
    };
    // Scheme, host and port must all agree, so https on the development port or http on the
    // built-in host is refused. The preview pattern takes exactly one label: pr-12 passes, but the
    // bare domain and a.b do not. The application's own origin admits no other host, no port and
    // no user info.
    Case const cases[] = {
        { built_in, "main", true, "the built-in address" },
        { "https://www." WEB_DOMAIN "/other/page?x=1#y", "main", true, "any path of the built-in host" },
        { "https://" WEB_DOMAIN "/", "main", true, "the built-in domain, bare" },
        { "https://" OTHER_WEB_DOMAIN "/streaming", "main", true, "the other web domain, bare" },
        { "https://www." OTHER_WEB_DOMAIN "/streaming", "main", true, "the other web domain with www" },
        { "https://pr-12." PREVIEW_DOMAIN "/streaming", "main", true, "a preview subdomain" },
        { "http://localhost:3000/", "main", true, "the local development server" },
        { "quillane://localhost/index.html", "main", true, "the application's own origin" },
        { "http://www." WEB_DOMAIN "/streaming", "main", false, "the built-in page over plain HTTP" },
        { "https://www.unknown.example/streaming", "main", false, "a host no pattern names" },
        { "https://" PREVIEW_DOMAIN "/", "main", false, "the bare preview domain" },
        { "https://a.b." PREVIEW_DOMAIN "/", "main", false, "two labels under the preview domain" },
        { "http://localhost:3001/", "main", false, "the development server's host on another port" },
        { "https://localhost:3000/", "main", false, "the development server's port over HTTPS" },
        { "https://www." WEB_DOMAIN ":8443/streaming", "main", false, "the built-in host on another port" },
        { "quillane://elsewhere/index.html", "main", false, "the application's scheme on another host" },
        { "quillane://localhost:8080/", "main", false, "the application's scheme and host on a port" },
        { "quillane://user:pw@localhost/", "main", false, "the application's scheme and host with credentials" },
        { "quillane://user@localhost/", "main", false, "the application's scheme and host with a user name" },
        { built_in, "settings", false, "another window label" },
        { built_in, "Main", false, "labels are compared case-sensitively" },
        { "not a url", "main", false, "a page address that does not parse" },
    };
    for (auto const& c : cases) {
        for (auto const& command : page_commands) {
            SCOPED_TRACE(fmt::format("{} from {} in {}: {}", command, c.page, c.window, c.why));
            EXPECT_EQ(authority().is_allowed(command, c.window, c.window, c.page), c.allowed);
        }
    }
}

TEST(Authority, refuses_every_shell_and_plugin_command_outside_the_eight)
{
    std::string const built_in(desktop::config::default_web_url());
    // Counted so the test cannot pass vacuously when no manifest lists any command.
    size_t refused = 0;
    for (auto const& [name, manifest] : authority().manifests()) {
        for (auto const& [identifier, permission] : manifest.permissions) {
            for (auto const& command : permission.allow) {
                if (std::ranges::find(page_commands, command) != page_commands.end())
                    continue;
                SCOPED_TRACE(fmt::format("{} ({} of {})", command, identifier, name));
                EXPECT_FALSE(authority().is_allowed(command, "main", "main", built_in));
                EXPECT_FALSE(authority().is_allowed(command, "main", "main", "quillane://localhost/index.html"));
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0u) << "the shell's and plug-ins' manifests are present";
    // A name that no manifest lists is refused as well.
    EXPECT_FALSE(authority().is_allowed("no_such_command", "main", "main", built_in));
}
