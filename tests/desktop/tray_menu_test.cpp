/*
 * Checks the tray menu that tray::menu_layout builds from an optional session report and a camera
 * status, and the page commands that tray::command_for makes from menu ids. render flattens the
 * MenuItem tree into one text line per entry, so each case compares a whole menu as a single
 * string. menu and session build the inputs with defaults, and tail is the part every menu ends
 * with. The cases cover each session phase, busy, persona lists with no, unknown, duplicate and
 * empty ids, each camera status, and which ids give a command.
 */
#include <gtest/gtest.h>

#include <quillane_desktop/tray.h>

namespace {

using quillane_desktop::Command;
using quillane_desktop::PersonaItem;
using quillane_desktop::SessionState;
using platform::shell::MenuItem;
using vcam_core::VcamStatus;

// One line per entry: "id|text" with "-" when disabled, "x" when checked, the
// shortcut after "^"; submenu entries indented; "---" for a separator.
void render(std::vector<MenuItem> const& entries, std::string const& indent, std::string& out)
{
    // The disabled marker " -" is written before the check box, so a disabled checked item reads
    // "None (original face) - [x]".
    for (auto const& entry : entries) {
        out += indent;
        if (entry.kind == MenuItem::Kind::Separator) {
            out += "---\n";
            continue;
        }
        out += entry.id + "|" + entry.text;
        if (!entry.enabled)
            out += " -";
        if (entry.kind == MenuItem::Kind::Check)
            out += entry.checked ? " [x]" : " [ ]";
        if (entry.accelerator)
            out += " ^" + *entry.accelerator;
        out += "\n";
        // Recurses for every entry that is not a separator, adding two spaces of indent; an entry
        // without children adds nothing.
        render(entry.items, indent + "  ", out);
    }
}

// The camera defaults to Idle, which gives the "placeholder" camera line.
std::string menu(std::optional<SessionState> const& state, VcamStatus const& camera = VcamStatus::Idle {})
{
    std::string out;
    render(quillane_desktop::tray::menu_layout(state, camera), "", out);
    return out;
}

// By default the session is not busy, has no active persona and has two personas, p1 "Ada" and p2
// "Bo".
SessionState session(std::optional<std::string> status, bool busy = false, std::optional<std::string> active = std::nullopt,
    std::vector<PersonaItem> personas = { { "p1", "Ada" }, { "p2", "Bo" } })
{
    return SessionState { std::move(status), busy, std::move(active), std::move(personas) };
}

// Every layout ends with a separator, Open and Quit, and Quit carries the CmdOrCtrl+Q shortcut.
constexpr auto tail = "---\nopen|Open Zelvora\nquit|Quit Zelvora ^CmdOrCtrl+Q\n";

TEST(TrayMenu, without_a_report_offers_only_sign_in_open_and_quit)
{
    // With no report there is only the disabled info line before the tail, with no camera line and
    // no actions.
    auto const expected = std::string("info|Open Zelvora to sign in and start -\n") + tail;
    EXPECT_EQ(menu(std::nullopt), expected);
    EXPECT_EQ(menu(std::nullopt, VcamStatus::Streaming { 640, 480 }), expected) << "the camera is not shown before a report";
}

TEST(TrayMenu, follows_the_session_phase)
{
    struct Case {
        SessionState state;
        std::string expected;
        char const* why;
    };
    // Only the exact texts "live", "backstage" and "idle" pick their actions; any other text or
    // none shows "off" with Start. Busy replaces the status text with "working…" and disables the
    // actions. Persona ids are "persona:" plus the id, and the None item is "persona:" alone.
    Case const cases[] = {
        { session("live", false, "p1"),
            "info|Session: live -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstop|End Stream\n"
            "personas|Persona\n  persona:|None (original face) [ ]\n  persona:p1|Ada [x]\n  persona:p2|Bo [ ]\n",
            "live: end the stream, choose a persona" },
        { session("backstage"),
            "info|Session: backstage -\ninfo-cam|Zelvora Camera: placeholder -\n---\ngo_live|Go Live\nstop|Stop Session\n"
            "personas|Persona\n  persona:|None (original face) [x]\n  persona:p1|Ada [ ]\n  persona:p2|Bo [ ]\n",
            "backstage: go live above stop; no active persona checks None" },
        { session("idle"),
            "info|Session: waiting for a GPU… -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstop|Leave Queue\n"
            "personas|Persona -\n  persona:|None (original face) - [x]\n  persona:p1|Ada - [ ]\n  persona:p2|Bo - [ ]\n",
            "idle: leave the queue; no persona choice" },
        { session(std::nullopt),
            "info|Session: off -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstart|Start Session\n"
            "personas|Persona -\n  persona:|None (original face) - [x]\n  persona:p1|Ada - [ ]\n  persona:p2|Bo - [ ]\n",
            "no status" },
        { session("Live"),
            "info|Session: off -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstart|Start Session\n"
            "personas|Persona -\n  persona:|None (original face) - [x]\n  persona:p1|Ada - [ ]\n  persona:p2|Bo - [ ]\n",
            "another status text, even one differing only in case" },
        { session("live", true),
            "info|Session: working… -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstop|End Stream -\n"
            "personas|Persona\n  persona:|None (original face) [x]\n  persona:p1|Ada [ ]\n  persona:p2|Bo [ ]\n",
            "busy disables the actions but not the persona choice" },
        { session(std::nullopt, true),
            "info|Session: working… -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstart|Start Session -\n"
            "personas|Persona -\n  persona:|None (original face) - [x]\n  persona:p1|Ada - [ ]\n  persona:p2|Bo - [ ]\n",
            "busy wins over every status line" },
        { session("live", false, std::nullopt, {}),
            "info|Session: live -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstop|End Stream\n"
            "personas|Persona -\n  persona:|None (original face) [x]\n",
            "no personas: the submenu is disabled, its None item is not" },
        { session("live", false, "p9"),
            "info|Session: live -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstop|End Stream\n"
            "personas|Persona\n  persona:|None (original face) [ ]\n  persona:p1|Ada [ ]\n  persona:p2|Bo [ ]\n",
            "an active id that matches none checks nothing" },
        { session("live", false, "p1", { { "p1", "Ada" }, { "p1", "Ada again" }, { "", "Nameless" } }),
            "info|Session: live -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstop|End Stream\n"
            "personas|Persona\n  persona:|None (original face) [ ]\n  persona:p1|Ada [x]\n  persona:p1|Ada again [x]\n  persona:|Nameless [ ]\n",
            "duplicated ids are both checked; an empty id gives the bare prefix" },
        { session("live", false, "", { { "", "Nameless" } }),
            "info|Session: live -\ninfo-cam|Zelvora Camera: placeholder -\n---\nstop|End Stream\n"
            "personas|Persona\n  persona:|None (original face) [ ]\n  persona:|Nameless [x]\n",
            "an empty active id is an id, not none" },
    };
    // Each expectation leaves out the shared tail, so it is appended here.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(menu(c.state), c.expected + tail);
    }
}

TEST(TrayMenu, camera_line_follows_the_camera_status)
{
    struct Case {
        VcamStatus camera;
        char const* line;
    };
    Case const cases[] = {
        { VcamStatus::Idle {}, "Zelvora Camera: placeholder" },
        { VcamStatus::Connecting {}, "Zelvora Camera: connecting…" },
        { VcamStatus::WaitingForPersona {}, "Zelvora Camera: connecting…" },
        { VcamStatus::Streaming { 1280, 720 }, "Zelvora Camera: showing your persona" },
        { VcamStatus::Error { "boom" }, "Zelvora Camera: error (open Zelvora)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto layout = quillane_desktop::tray::menu_layout(session("live"), c.camera);
        // The size is checked before layout[1] is read; the camera line is always the second entry
        // and is always disabled.
        ASSERT_GE(layout.size(), 2u);
        EXPECT_EQ(layout[1].id, "info-cam");
        EXPECT_EQ(layout[1].text, c.line);
        EXPECT_FALSE(layout[1].enabled);
    }
}

// The "persona:" prefix is stripped once, so "persona:persona:" gives the id "persona:" and a bare
// "persona:" gives null. Ids are case sensitive, and the info lines, the submenu, open and quit
// give no page command.
TEST(TrayCommand, menu_identifiers_become_page_commands)
{
    struct Case {
        char const* id;
        std::optional<std::string> json;
    };
    Case const cases[] = {
        { "start", R"({"action":"start"})" },
        { "go_live", R"({"action":"go_live"})" },
        { "stop", R"({"action":"stop"})" },
        { "persona:p1", R"({"action":"persona","personaId":"p1"})" },
        { "persona:a\"b", R"({"action":"persona","personaId":"a\"b"})" },
        { "persona:", R"({"action":"persona","personaId":null})" },
        { "persona:persona:", R"({"action":"persona","personaId":"persona:"})" },
        { "persona", std::nullopt },
        { "Start", std::nullopt },
        { "open", std::nullopt },
        { "quit", std::nullopt },
        { "info", std::nullopt },
        { "info-cam", std::nullopt },
        { "personas", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto command = quillane_desktop::tray::command_for(c.id);
        // Whether a command exists must agree with the case before its JSON is compared; the a"b
        // case shows that quotes in the id are escaped.
        ASSERT_EQ(command.has_value(), c.json.has_value());
        if (command) {
            EXPECT_EQ(command->to_json(), *c.json);
        }
    }
}

}
