// The start-up's own decisions, without a window: which address the main
// window loads, how its host is logged, which addresses a page may hand to the
// browser, and the frame sink when the platform has none.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <desktop/config/app_context.h>
#include <platform/log/log.h>
#include <quillane_desktop/setup.h>
#include <quillane_desktop/startup.h>

using namespace quillane_desktop;

namespace {

// Computed once from the configured default, so the cases compare against whatever the build sets
// rather than a copied literal.
std::string const default_url = std::string(desktop::config::default_web_url());

TEST(WebUrl, takes_the_variable_unchanged_or_the_default_when_unset_or_not_unicode)
{
    struct Case {
        std::optional<std::string> variable;
        std::string expected; // the URL's serialization
        char const* why;
    };
    // A set variable is parsed and normalised, never swapped for the default: scheme and host are
    // lowercased, the default port is dropped and dot segments are resolved. Only an unset value,
    // or one that is not valid UTF-8, falls back to the default.
    Case const cases[] = {
        { std::nullopt, default_url, "unset" },
        { "http://localhost:3000/", "http://localhost:3000/", "a development server" },
        { "HTTPS://Example.test:443/a/../streaming", "https://example.test/streaming", "parsed as the URL standard says" },
        { std::string("http://local\xff""host/"), default_url, "bytes that are not UTF-8 count as unset" },
        { std::string("\xc0\xaf"), default_url, "an overlong form is not UTF-8 either" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto url = web_url_from(c.variable);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->serialize(), c.expected);
    }
    auto const built_in = web_url_from(std::nullopt);
    ASSERT_TRUE(built_in);
    EXPECT_EQ(built_in->scheme(), "https");
    EXPECT_TRUE(built_in->host()->starts_with("www.")) << *built_in->host();
    EXPECT_EQ(built_in->path(), "/streaming");
}

TEST(WebUrl, an_address_that_does_not_parse_is_an_error_not_the_default)
{
    // Unlike non-UTF-8 bytes, text that fails to parse is an error, not the default. The empty
    // string counts here as set.
    for (std::string const value : { "", "/streaming", "http://exa mple.test/", "https://[::1/" }) {
        SCOPED_TRACE(value);
        auto url = web_url_from(value);
        ASSERT_FALSE(url) << url->serialize();
        EXPECT_TRUE(url.error().message().starts_with("QUILLANE_WEB_URL must be a URL: ")) << url.error().message();
        // The message must carry the parser's detail after the prefix, not the prefix alone.
        EXPECT_GT(url.error().message().size(), std::string("QUILLANE_WEB_URL must be a URL: ").size());
    }
}

TEST(LoadingLine, shows_the_host_in_the_debug_form_of_an_optional)
{
    struct Case {
        char const* url;
        char const* expected;
    };
    // Only the host is shown, so the query's token never reaches the line. IPv6 hosts keep their
    // brackets, and addresses without a host give None.
    Case const cases[] = {
        { "https://www.zelvora.example/streaming?token=secret", R"(Some("www.zelvora.example"))" },
        { "http://localhost:3000/", R"(Some("localhost"))" },
        { "http://[::1]:3000/", R"(Some("[::1]"))" },
        { "data:text/html,hello", "None" },
        { "file:///tmp/page.html", "None" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = platform::url::Url::parse(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(debug_host(*url), c.expected);
    }
}

TEST(OpenInBrowser, hands_over_web_mail_and_phone_addresses_only)
{
    struct Case {
        char const* url;
        bool opened;
        char const* why;
    };
    // Only http, https, mailto and tel are handed over, with schemes matched case-insensitively.
    // Local files, custom schemes, script, inline data, settings links, relative paths and the
    // empty string are refused.
    Case const cases[] = {
        { "https://docs.zelvora.example/help", true, "a web page" },
        { "http://localhost:3000/other", true, "plain http" },
        { "mailto:help@zelvora.example", true, "mail" },
        { "tel:+15551234567", true, "a phone number" },
        { "HTTPS://example.test/", true, "schemes are not case-sensitive" },
        { "file:///etc/passwd", false, "a local file" },
        { "file:///Applications/Calculator.app", false, "a local program" },
        { "zoommtg://join?confno=1", false, "a custom scheme that starts a program" },
        { "javascript:alert(1)", false, "script" },
        { "data:text/html,<b>x</b>", false, "inline content" },
        { "x-apple.systempreferences:com.apple.preference.security", false, "a settings deep link" },
        { "/relative/path", false, "not an absolute URL" },
        { "", false, "nothing" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(may_open_in_browser(c.url), c.opened) << c.url;
    }
}

TEST(FrameSinkChoice, a_failing_platform_sink_gives_one_error_line_and_a_sink_that_drops_frames)
{
    std::vector<std::string> lines;
    // The observer captures into a local vector and is reset before the checks, so no later log
    // line reaches the vector.
    platform::log::set_observer([&](platform::log::Level level, std::string_view target, std::string_view message) {
        lines.push_back(fmt::format("{} {} {}", platform::log::level_name(level), target, message));
    });
    // A failed platform result yields exactly one error line and still a non-null sink.
    auto sink = frame_sink_or_null(platform::fail("no camera bridge here"));
    platform::log::set_observer({});

    EXPECT_EQ(lines, std::vector<std::string> { "error quillane_desktop virtual camera unavailable: no camera bridge here" });
    ASSERT_NE(sink, nullptr);
    // One full 1280x720 BGRA frame, with a row stride of 1280*4 bytes. push_bgra still reports
    // success for it.
    std::vector<std::uint8_t> frame(1280 * 720 * 4, 0x7f);
    EXPECT_TRUE(sink->push_bgra(frame, 1280 * 4)) << "frames are accepted and dropped";
}

}
