/*
 * Tests SessionState::from_json on both accepted shapes: an object keyed by field name, and a
 * four-element array in field order. It checks that each rejection carries one exact reader
 * message naming the first problem found. It also checks that is_running_status accepts only exact
 * status strings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <quillane_desktop/session_state.h>

namespace {

using quillane_desktop::PersonaItem;
using quillane_desktop::SessionState;

TEST(SessionState, reads_accepted_objects_and_arrays)
{
    struct Case {
        char const* json;
        SessionState expected;
        char const* why;
    };
    // Expected values list status, busy, active persona id and personas in that order, and persona
    // items as id then name. The array form maps the same way:
    // ["backstage",false,"p1",[["p1","Ada"]]] gives status "backstage", busy false, active "p1"
    // and one persona. Keys match case-sensitively, so "Status" is skipped like any unknown key.
    Case const cases[] = {
        { R"({"busy":false,"personas":[]})", { std::nullopt, false, std::nullopt, {} }, "only the required fields" },
        { R"({"status":null,"busy":true,"activePersonaId":null,"personas":[]})", { std::nullopt, true, std::nullopt, {} },
            "null optional fields are none" },
        { R"({"status":"live","busy":false,"activePersonaId":"p2","personas":[{"id":"p1","name":"Ada"},{"name":"Bo","id":"p2","avatar":1}]})",
            { "live", false, "p2", { { "p1", "Ada" }, { "p2", "Bo" } } }, "every field; persona keys in any order, unknown ones skipped" },
        { R"({"Status":"live","busy":false,"personas":[],"extra":{"deep":[1,2]}})", { std::nullopt, false, std::nullopt, {} },
            "unknown keys are skipped, and a capitalised key is unknown" },
        { R"(["backstage",false,"p1",[["p1","Ada"]]])", { "backstage", false, "p1", { { "p1", "Ada" } } },
            "the array form, with a persona as a two-element array" },
        { R"([null,true,null,[]])", { std::nullopt, true, std::nullopt, {} }, "the array form with nulls" },
        { R"({"status":"","busy":false,"personas":[{"id":"","name":""}]})", { "", false, std::nullopt, { { "", "" } } },
            "empty texts are kept as they are" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto state = SessionState::from_json(nlohmann::json::parse(c.json));
        // Shows the reader's message if an accepted input is unexpectedly rejected.
        ASSERT_TRUE(state.has_value()) << state.error().message();
        EXPECT_EQ(*state, c.expected);
    }
}

TEST(SessionState, rejects_ill_formed_input_with_the_readers_message)
{
    struct Case {
        char const* json;
        char const* message;
        char const* why;
    };
    // Only the first problem is reported, so the order of checks shows: busy before personas, and
    // a persona's id before its name. In the array form, an input with too few elements is
    // rejected as a whole. Extra elements count only after the fourth element has been read, so a
    // null fourth element reports its type error instead of the length.
    Case const cases[] = {
        { R"({})", "missing field `busy`", "busy is checked first" },
        { R"({"busy":false})", "missing field `personas`", "personas is required" },
        { R"({"personas":[]})", "missing field `busy`", "busy is required" },
        { R"({"busy":false,"personas":null})", "invalid type: null, expected a sequence", "personas may not be null" },
        { R"({"busy":"yes","personas":[]})", R"(invalid type: string "yes", expected a boolean)", "busy must be a boolean" },
        { R"({"busy":null,"personas":[]})", "invalid type: null, expected a boolean", "busy may not be null" },
        { R"({"status":5,"busy":false,"personas":[]})", "invalid type: integer `5`, expected a string", "status must be a string" },
        { R"({"activePersonaId":1.5,"busy":false,"personas":[]})", "invalid type: floating point `1.5`, expected a string",
            "the active persona must be a string" },
        { R"({"status":["live"],"busy":false,"personas":[]})", "invalid type: sequence, expected a string", "an array is no string" },
        { R"({"busy":false,"personas":[{"id":"p1"}]})", "missing field `name`", "a persona needs a name" },
        { R"({"busy":false,"personas":[{}]})", "missing field `id`", "a persona's id is checked first" },
        { R"({"busy":false,"personas":[{"id":"p1","name":null}]})", "invalid type: null, expected a string", "a persona's name may not be null" },
        { R"({"busy":false,"personas":[["p1"]]})", "invalid length 1, expected struct PersonaItem with 2 elements", "a short persona array" },
        { R"({"busy":false,"personas":[["p1","Ada","x"]]})", "invalid length 3, expected fewer elements in array", "a long persona array" },
        { R"({"busy":false,"personas":[true]})", "invalid type: boolean `true`, expected struct PersonaItem", "a persona of another kind" },
        { R"(["live",false,null])", "invalid length 3, expected struct SessionState with 4 elements", "three elements" },
        { R"([])", "invalid length 0, expected struct SessionState with 4 elements", "no elements" },
        { R"(["live",false,null,[],"extra"])", "invalid length 5, expected fewer elements in array", "five elements that read" },
        { R"(["live",false,null,null,"extra"])", "invalid type: null, expected a sequence", "a fifth element only counts after the fourth read" },
        { R"(null)", "invalid type: null, expected struct SessionState", "null" },
        { R"(true)", "invalid type: boolean `true`, expected struct SessionState", "a boolean" },
        { R"(-3)", "invalid type: integer `-3`, expected struct SessionState", "a number" },
        { R"("live")", R"(invalid type: string "live", expected struct SessionState)", "a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // Every input here is valid JSON, so any failure comes from from_json, not from the
        // parser.
        auto state = SessionState::from_json(nlohmann::json::parse(c.json));
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().message(), c.message);
    }
}

TEST(SessionState, running_rule_is_exact)
{
    struct Case {
        std::optional<std::string> status;
        bool running;
    };
    // Exactly three statuses count as running, and they are compared byte for byte. Other case, a
    // trailing space, other values, the empty string and no status all give false.
    Case const cases[] = {
        { "idle", true }, { "live", true }, { "backstage", true },
        { std::nullopt, false }, { "", false }, { "LIVE", false }, { "live ", false }, { "ended", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status.value_or("<none>"));
        EXPECT_EQ(quillane_desktop::is_running_status(c.status), c.running);
    }
}

}
