#include <gtest/gtest.h>

#include <platform/log/log.h>

using platform::log::Filter;
using platform::log::Level;

namespace {

struct Case {
    char const* spec;
    char const* target;
    Level expected;
    char const* why;
};

}

TEST(LogFilter, picks_the_longest_matching_target_at_path_boundaries)
{
    Case const cases[] = {
        { "info,livekit=warn,libwebrtc=warn", "vcam_core", Level::Info, "default level for our own targets" },
        { "info,livekit=warn,libwebrtc=warn", "livekit", Level::Warn, "the room client's own target" },
        { "info,livekit=warn,libwebrtc=warn", "livekit::rtc_engine", Level::Warn, "a target below livekit" },
        { "info,livekit=warn,libwebrtc=warn", "livekit_ffi", Level::Info, "a prefix that is not a path boundary" },
        { "info,livekit=warn,libwebrtc=warn", "libwebrtc::pc", Level::Warn, "the WebRTC layer" },
        { "warn,vcam_core=debug", "vcam_core::sink::macos", Level::Debug, "a directive covers its children" },
        { "warn,vcam_core=debug,vcam_core::sink=error", "vcam_core::sink::macos", Level::Error, "longest match wins" },
        { "warn,vcam_core::sink=error,vcam_core=debug", "vcam_core::sink::macos", Level::Error, "longest match wins whatever the order" },
        { "warn,vcam_core::sink=error,vcam_core=debug", "vcam_core", Level::Debug, "a child directive does not cover its parent" },
        { "vcam_core=info", "quillane_desktop", Level::Error, "no bare level: errors only" },
        { "", "quillane_desktop", Level::Error, "empty filter: errors only" },
        { "debug,info", "x", Level::Info, "a later bare level replaces an earlier one" },
        { "a=trace,a=warn", "a", Level::Warn, "a later directive for a target replaces an earlier one" },
        { "a=off", "a::b", Level::Off, "off silences a subtree" },
        { "WARN, vcam_core = Debug ", "vcam_core", Level::Debug, "levels are case-insensitive, blanks ignored" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto parsed = Filter::parse(c.spec);
        EXPECT_TRUE(parsed.bad_directives.empty());
        EXPECT_EQ(parsed.filter.level_for(c.target), c.expected);
    }
}

TEST(LogFilter, reports_and_skips_directives_that_do_not_parse)
{
    struct BadCase {
        char const* spec;
        std::vector<std::string> bad;
        char const* target;
        Level expected;
        char const* why;
    };
    BadCase const cases[] = {
        { "info,livekit=loud", { "livekit=loud" }, "livekit", Level::Info, "unknown level word" },
        { "verbose,a=warn", { "verbose" }, "b", Level::Error, "bare word that is no level" },
        { "=warn,info", { "=warn" }, "x", Level::Info, "empty target" },
        { "a b=warn,info", { "a b=warn" }, "a b", Level::Info, "blank inside a target" },
        { "info,,a=debug,", {}, "a", Level::Debug, "empty items are not errors" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto parsed = Filter::parse(c.spec);
        EXPECT_EQ(parsed.bad_directives, c.bad);
        EXPECT_EQ(parsed.filter.level_for(c.target), c.expected);
    }
}

TEST(LogFilter, enabled_compares_against_the_target_level)
{
    auto filter = Filter::parse("info,livekit=warn").filter;
    EXPECT_TRUE(filter.enabled(Level::Info, "vcam_core"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "vcam_core"));
    EXPECT_TRUE(filter.enabled(Level::Warn, "livekit::room"));
    EXPECT_FALSE(filter.enabled(Level::Info, "livekit::room"));
    EXPECT_FALSE(filter.enabled(Level::Off, "vcam_core"));
}
