/*
 * Tests UrlPattern in its two steps: compile a pattern text, then match parsed Url values against
 * the compiled pattern. The first test walks a table of pattern and URL pairs; the second feeds
 * texts that must not compile. Every pattern and URL is checked for a successful compile or parse
 * before matches is asked, so a table row can only fail on the match itself.
 */
#include <platform/url/url_pattern.h>

#include <gtest/gtest.h>

using platform::url::Url;
using platform::url::UrlPattern;

TEST(UrlPattern, matches_scheme_host_port_and_path)
{
    // The why text goes into the trace, so a failing row names the rule it covers.
    struct Case {
        std::string_view pattern;
        std::string_view url;
        bool matches;
        char const* why;
    };
    Case const cases[] = {
        { "https://www.example.net/*", "https://www.example.net/streaming?x=1#top", true, "any path, query and fragment" },
        { "https://www.example.net/*", "https://WWW.Example.NET:443/", true, "host and default port are canonical" },
        { "https://www.example.net/*", "https://user:pw@www.example.net/", true, "userinfo is not part of the pattern" },
        { "https://www.example.net/*", "http://www.example.net/", false, "other scheme" },
        { "https://www.example.net/*", "https://www.example.net:8443/", false, "no port named means the default port" },
        { "https://www.example.net/*", "https://example.net/", false, "exact host" },
        { "https://www.example.net/*", "https://www.example.net.evil.example/", false, "host is not a prefix" },
        { "https://*.preview.example/*", "https://branch-42.preview.example/", true, "any first label" },
        { "https://*.preview.example/*", "https://preview.example/", false, "the bare domain has no first label" },
        { "https://*.preview.example/*", "https://a.b.preview.example/", false, "exactly one label" },
        { "https://*.preview.example/*", "https://xpreview.example/", false, "label boundary" },
        { "http://localhost:3000/*", "http://localhost:3000/app", true, "named port" },
        { "http://localhost:3000/*", "http://localhost:3001/", false, "other port" },
        { "http://localhost:3000/*", "http://localhost/", false, "default port is not the named one" },
        { "https://example.net:443/*", "https://example.net/", true, "naming the default port is the same as none" },
        { "https://example.net/app/*", "https://example.net/app/x", true, "path prefix" },
        { "https://example.net/app/*", "https://example.net/other", false, "path prefix" },
        { "https://example.net/app", "https://example.net/app/", false, "exact path" },
        { "https://example.net/*", "mailto:someone@example.net", false, "no host" },
        { "quillane://localhost/*", "quillane://localhost/index.html", true, "non-special scheme" },
    };
    for (auto const& c : cases) {
        // The trace shows pattern, URL and reason together, since several rows share a pattern or
        // a URL.
        SCOPED_TRACE(fmt::format("{} vs {}: {}", c.pattern, c.url, c.why));
        auto pattern = UrlPattern::compile(c.pattern);
        // ASSERT returns from the whole test, so the first text that fails to compile stops every
        // later row as well.
        ASSERT_TRUE(pattern) << pattern.error().message();
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(pattern->matches(*url), c.matches);
    }
}

TEST(UrlPattern, fails_to_compile_what_does_not_parse)
{
    // Refusals in order: no scheme, a scheme starting with a digit, no path, an empty host, a
    // space in the host, an unclosed bracket, a port above 65535, a port that is not a number, a
    // wildcard after the first label, and a wildcard before the end of the path.
    std::string_view const invalid[] = {
        "www.example.net/*",
        "1https://example.net/*",
        "https://example.net",
        "https:///*",
        "https://exa mple.net/*",
        "https://[::1/*",
        "https://example.net:99999/*",
        "https://example.net:port/*",
        "https://www.*.example/*",
        "https://example.net/*/x",
    };
    for (auto text : invalid) {
        SCOPED_TRACE(text);
        auto pattern = UrlPattern::compile(text);
        ASSERT_FALSE(pattern);
        // Only the prefix is fixed, which quotes the pattern text back; the reason after the colon
        // may vary.
        EXPECT_TRUE(pattern.error().message().starts_with(fmt::format("invalid URL pattern \"{}\": ", text)))
            << pattern.error().message();
    }
}
