/*
 * Table tests for the log filter and for how the facade cuts long records. Filter cases give a
 * spec to Filter::parse, check the directives it reports as bad, and ask level_for or enabled
 * about a target. The last test writes through the facade with stderr redirected to a temporary
 * file, catches the messages with a LogRecorder for target "cut", and checks both the cut text and
 * how much reached stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <platform/log/log.h>
#include <tests/support/log_recorder.h>

using platform::log::Filter;
using platform::log::Level;

namespace {

// One filter case: the spec to parse, a target, the level expected for that target, and the reason
// SCOPED_TRACE shows on failure.
struct Case {
    char const* spec;
    char const* target;
    Level expected;
    char const* why;
};

}

TEST(LogFilter, picks_the_longest_matching_target_at_path_boundaries)
{
    // Targets match only at "::" boundaries and the longest matching directive wins; with no bare
    // level a target gets Error, so "vcam_core=info" leaves "quillane_desktop" at Error.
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
        // Every spec in this table parses fully.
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
    // Each bad directive is reported as written and skipped while the rest still applies:
    // "verbose,a=warn" keeps only a=warn, so b falls back to Error.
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
    // A message passes when it is at least as severe as its target's level: Warn passes under
    // livekit's warn, Info does not; Off as a message level never passes.
    auto filter = Filter::parse("info,livekit=warn").filter;
    EXPECT_TRUE(filter.enabled(Level::Info, "vcam_core"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "vcam_core"));
    EXPECT_TRUE(filter.enabled(Level::Warn, "livekit::room"));
    EXPECT_FALSE(filter.enabled(Level::Info, "livekit::room"));
    EXPECT_FALSE(filter.enabled(Level::Off, "vcam_core"));
}

// A page's argument can be megabytes, and the engine quotes it in several
// records: each record is cut to a few KiB, and says how much went.
TEST(LogFacade, cuts_a_long_record_at_a_character_boundary_and_says_how_much)
{
    using platform::log::record_limit;
    // The euro sign, three bytes in UTF-8.
    std::string const euro = "\xE2\x82\xAC";
    struct Case {
        std::string message;
        std::string expected;
        char const* why;
    };
    // The 10 MiB case keeps the 14-byte prefix plus record_limit - 14 bytes, record_limit in all,
    // and its cut count implies record_limit is 4096 (10485774 - 4096 = 10481678). In the third
    // case the three-byte character would straddle the limit, so the cut falls before it and all 3
    // bytes go.
    Case const cases[] = {
        { std::string(record_limit, 'a'), std::string(record_limit, 'a'), "at the limit: whole" },
        { "connecting to " + std::string(10 << 20, 'u'), "connecting to " + std::string(record_limit - 14, 'u') + " [10481678 bytes cut]", "10 MiB" },
        { std::string(record_limit - 1, 'a') + euro, std::string(record_limit - 1, 'a') + " [3 bytes cut]", "a character across the limit" },
    };

    // What reaches the terminal too: stderr goes to a file for the while.
    char path[] = "/tmp/log-cut-XXXXXX";
    int const file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    // Flushing first sends earlier buffered output to the real stderr; the dup keeps that stderr
    // for restoring.
    std::fflush(stderr);
    int const saved = ::dup(2);
    ::dup2(file, 2);
    {
        // The recorder lives in an inner scope so its observer is removed before stderr is
        // restored.
        test_support::LogRecorder recorder("cut");
        for (auto const& c : cases)
            platform::log::write(Level::Error, "cut", c.message);
        auto const written = recorder.messages();
        ASSERT_EQ(written.size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].why);
            EXPECT_EQ(written[i], cases[i].expected);
        }
    }
    // Flushed again so the file holds everything written before it is measured.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    struct stat written {};
    ::fstat(file, &written);
    ::close(file);
    ::unlink(path);
    // A 10 MiB message written whole would far exceed 64 KiB, so a smaller file shows it did not
    // reach stderr whole.
    EXPECT_LT(written.st_size, 64 * 1024) << "bytes on stderr";
}
