// The desktop application as a user meets it: the real executable in a
// WebKitGTK window, a page on http://localhost:3000 calling its commands and
// listening to its events, the tray and dialogs driven through the shell's
// test control path, and the fake LiveKit server as the room.

#include <gtest/gtest.h>

#include <fake_livekit.h>

#include <tests/support/eventually.h>
#include "desktop_app.h"

namespace {

using desktop_test::CallResult;
using desktop_test::DesktopApp;
using desktop_test::Event;
using desktop_test::Json;
using desktop_test::value_of;

// ---- the shell's test control path ----

Json tray_menu(DesktopApp& app) { return value_of(app.shell().tray_menu()); }
// Picks the tray item with this id through the shell's test control path; a failure is a non-fatal
// expectation that names the item and the error, so the test goes on.
void select_tray_item(DesktopApp& app, std::string const& item)
{
    auto selected = app.shell().select_tray_item(item);
    EXPECT_TRUE(selected.has_value()) << item << ": " << selected.error().message();
}
Json dialogs(DesktopApp& app) { return value_of(app.shell().dialogs()); }
// Answers by the dialog's numeric "id"; in the quit test, true takes the Quit button and false
// takes Cancel.
void answer_dialog(DesktopApp& app, Json const& dialog, bool accept)
{
    auto answered = app.shell().answer_dialog(dialog["id"].get<int64_t>(), accept);
    EXPECT_TRUE(answered.has_value()) << answered.error().message();
}
// The shell's window labelled "main", as the quit test checks that asking does not hide it.
bool main_window_visible(DesktopApp& app) { return value_of(app.shell().is_visible("main")); }

// ---- reading what the page saw ----

std::string vcam_state(Json const& status) { return status["vcam"]["state"].get<std::string>(); }

// Builds a predicate for wait_event that matches only "vcam-status" events whose status has this
// camera state; the state is captured by value so the predicate outlives the argument.
auto vcam_status_in(std::string state)
{
    return [state](Event const& event) { return event.name == "vcam-status" && vcam_state(event.payload) == state; };
}

// Counts the events with this name; count_if's signed difference type is cast to the size that the
// tests compare with.
std::size_t count(std::vector<Event> const& events, std::string const& name)
{
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](Event const& event) { return event.name == name; }));
}

// The fake server's open room sessions, polled to see a join (1) or a leave (0).
std::size_t sessions_on(fake_livekit::Server& server)
{
    auto state = server.state();
    return state["sessions"].size();
}

// How many times a client left the room on the fake server, so a test can tell that the room was
// left and not just dropped.
int client_leaves(fake_livekit::Server& server) { return server.state()["clientLeaves"].get<int>(); }

// Nothing listens there; 8 KiB in all.
std::string const longest_room_url = "ws://127.0.0.1:9/" + std::string((8 << 10) - 17, 'x');

// A tray report with status "live", which makes quitting ask for confirmation first.
Json const running_session = Json::parse(R"({"status":"live","busy":false,"activePersonaId":null,"personas":[{"id":"p1","name":"Ada"}]})");

// Each test gets its own fake server from the environment and its own started application; server
// is declared before app, so it is built first and destroyed after the application.
class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT ends the test here when the application did not start, so no test body runs
        // against a missing window.
        ASSERT_TRUE(app.started());
    }

    CallResult join()
    {
        // Starts the camera with the fake server's own URL and token, so the join can succeed.
        auto joined = app.call("vcam_start", { { "wsUrl", server.url() }, { "token", server.token() } });
        EXPECT_TRUE(joined.ok) << joined.error;
        // The reply alone does not prove the room saw the client: this waits for the server to
        // count one session.
        EXPECT_TRUE(test_support::eventually([&] { return sessions_on(server) == 1; }));
        return joined;
    }

    fake_livekit::Server server = fake_livekit::Server::from_environment();
    DesktopApp app;
};

TEST_F(DesktopWindow, page_commands_reply_and_reject)
{
    auto status = app.call("vcam_status");
    ASSERT_TRUE(status.ok) << status.error;
    std::vector<std::string> keys;
    for (auto const& [key, value] : status.value.items())
        keys.push_back(key);
    // Compares the keys as a sequence, so both their set and their order are checked.
    EXPECT_EQ(keys, (std::vector<std::string> { "platform", "appVersion", "driver", "driverMessage", "vcam" }));
    EXPECT_EQ(status.value["platform"], "macos");
    EXPECT_EQ(status.value["appVersion"], "1.1.0");
    EXPECT_EQ(status.value["vcam"], Json({ { "state", "idle" } }));

    struct Case {
        char const* command;
        Json args;
        std::optional<Json> value; // resolved with this; rejected when none
        char const* rejection;     // a part of the rejection's text
        char const* why;
    };
    // The URL is 17 bytes of prefix plus 8192 - 17 filler, 8192 bytes in all, so one more "x"
    // gives 8193, a byte over the limit; the token is (64 << 10) + 1 = 65537 bytes against 65536.
    // An empty rejection text is found at position 0 of any error, so those cases only require a
    // rejection.
    Case const cases[] = {
        { "vcam_start", { { "token", "t" } }, std::nullopt, "wsUrl", "no room URL" },
        { "vcam_start", { { "wsUrl", 5 }, { "token", "t" } }, std::nullopt, "wsUrl", "a room URL that is a number" },
        { "vcam_start", { { "wsUrl", "ws://127.0.0.1:9/" } }, std::nullopt, "token", "no token" },
        { "vcam_start", { { "wsUrl", longest_room_url + "x" }, { "token", "t" } }, std::nullopt,
            "invalid args `wsUrl` for command `vcam_start`: 8193 bytes, longer than a room URL can be (8192)", "a room URL a byte too long" },
        { "vcam_start", { { "wsUrl", "ws://127.0.0.1:9/" }, { "token", std::string((64 << 10) + 1, 't') } }, std::nullopt,
            "invalid args `token` for command `vcam_start`: 65537 bytes, longer than a room token can be (65536)", "a token a byte too long" },
        { "tray_update", Json::object(), std::nullopt, "state", "no state" },
        { "tray_update", { { "state", { { "personas", Json::array() } } } }, std::nullopt, "missing field `busy`", "a state without busy" },
        { "tray_update", { { "state", { { "busy", false }, { "personas", nullptr } } } }, std::nullopt,
            "invalid type: null, expected a sequence", "personas given as null" },
        { "tray_update", { { "state", { { "busy", false }, { "personas", Json::array() } } } }, Json(nullptr), "", "a state that reads" },
        { "dev_log", { { "msg", "hello \"page\"" } }, Json(nullptr), "", "any text is accepted and dropped" },
        { "dev_log", { { "msg", 3 } }, std::nullopt, "msg", "a message that is a number" },
        { "dev_log", Json::object(), std::nullopt, "msg", "no message" },
        { "Vcam_status", Json::object(), std::nullopt, "", "a name in other letter case" },
        { "vcam_statuss", Json::object(), std::nullopt, "", "a name with an extra character" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto result = app.call(c.command, c.args);
        // A case with a value must resolve with exactly that value; one without must reject with
        // the given text somewhere in the error.
        if (c.value) {
            EXPECT_TRUE(result.ok) << result.error;
            EXPECT_EQ(result.value, *c.value);
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_NE(result.error.find(c.rejection), std::string::npos) << result.error;
        }
    }

    // The rejected starts never reached the camera session.
    EXPECT_EQ(app.call("vcam_status").value["vcam"], Json({ { "state", "idle" } }));
    // Searching from index 0 with a 200 ms wait shows that none of the rejected starts sent a
    // "connecting" status.
    EXPECT_FALSE(app.wait_event(vcam_status_in("connecting"), 0, std::chrono::milliseconds(200)));

    // Install answers with the platform and the driver state as a string.
    auto install = app.call("vcam_install");
    ASSERT_TRUE(install.ok) << install.error;
    EXPECT_EQ(install.value["platform"], "macos");
    EXPECT_TRUE(install.value["driver"].is_string());
}

TEST_F(DesktopWindow, start_joins_the_room_and_stop_leaves_it)
{
    auto joined = join();
    // The reply already holds the state after joining, before any persona is chosen.
    EXPECT_EQ(vcam_state(joined.value), "waiting_for_persona");
    // Writes in quick succession may merge; the newest status arrives.
    auto waiting = app.wait_event(vcam_status_in("waiting_for_persona"));
    ASSERT_TRUE(waiting);
    // The event is compared with the whole reply, not only its state.
    EXPECT_EQ(app.events()[*waiting].payload, joined.value) << "the reply and the event carry the same status";

    auto stopped = app.call("vcam_stop");
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(vcam_state(stopped.value), "idle");
    EXPECT_TRUE(test_support::eventually([&] { return sessions_on(server) == 0; }));
    EXPECT_EQ(client_leaves(server), 1);
    // Searching from the waiting event's index makes sure this idle status came after the join.
    auto idle = app.wait_event(vcam_status_in("idle"), *waiting);
    ASSERT_TRUE(idle);

    // A stop without a session writes Idle again, and that write reaches the page too.
    auto const before = count(app.events(), "vcam-status");
    auto again = app.call("vcam_stop");
    ASSERT_TRUE(again.ok) << again.error;
    // A stop with no session gives the same reply as the first stop.
    EXPECT_EQ(again.value, stopped.value);
    // Starting at *idle + 1 skips the idle event of the first stop.
    EXPECT_TRUE(app.wait_event(vcam_status_in("idle"), *idle + 1));
    EXPECT_TRUE(test_support::eventually([&] { return count(app.events(), "vcam-status") > before; }));
}

TEST_F(DesktopWindow, start_that_cannot_join_rejects_with_the_join_error_and_reports_it)
{
    // The fake server turns this token away with the given reason, so the join fails inside the
    // room client.
    server.refuse_token("refused-token", "no entry for this token");
    auto refused = app.call("vcam_start", { { "wsUrl", server.url() }, { "token", "refused-token" } });
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.starts_with("could not join the room: ")) << refused.error;

    auto error = app.wait_event(vcam_status_in("error"));
    ASSERT_TRUE(error);
    // The error status carries the very message that the rejection carried.
    EXPECT_EQ(app.events()[*error].payload["vcam"], Json({ { "state", "error" }, { "message", refused.error } }));
    EXPECT_EQ(sessions_on(server), 0u);
}

// The engine quotes the room URL in several records; each is cut, so the
// longest URL a page may give does not become pages of log.
TEST_F(DesktopWindow, the_longest_room_url_and_token_reach_the_room_client_and_its_records_are_cut)
{
    // Both values are at their limits, so they pass the argument checks and reach the room client;
    // nothing listens on port 9, so the join fails.
    auto refused = app.call("vcam_start", { { "wsUrl", longest_room_url }, { "token", std::string(64 << 10, 't') } });
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.starts_with("could not join the room: ")) << refused.error.substr(0, 200);
    auto const log = app.log();
    // The URL alone is 8 KiB and is quoted in several records; the log stays under 64 KiB only
    // because those records are cut.
    EXPECT_LT(log.size(), std::size_t { 64 << 10 }) << "bytes of log";
    EXPECT_NE(log.find(" bytes cut]"), std::string::npos) << log.substr(0, 6000);
}

TEST_F(DesktopWindow, tray_mirrors_the_session_and_sends_its_actions_to_the_page)
{
    // Before any report the menu has 4 items, the first of them a sign-in prompt.
    auto first = tray_menu(app);
    ASSERT_EQ(first.size(), 4u) << first.dump();
    EXPECT_EQ(first[0]["text"], "Open Zelvora to sign in and start");

    auto report = app.call("tray_update", { { "state", Json::parse(R"({"status":"backstage","busy":false,"activePersonaId":null,"personas":[{"id":"p1","name":"Ada"}]})") } });
    ASSERT_TRUE(report.ok) << report.error;
    auto menu = tray_menu(app);
    // After a report the menu has at least 5 items: session, camera, then the actions go_live and
    // stop at 3 and 4.
    ASSERT_GE(menu.size(), 5u) << menu.dump();
    EXPECT_EQ(menu[0]["text"], "Session: backstage");
    EXPECT_EQ(menu[1]["text"], "Zelvora Camera: placeholder");
    EXPECT_EQ(menu[3]["id"], "go_live");
    EXPECT_EQ(menu[4]["id"], "stop");

    struct Case {
        char const* item;
        Json command;
    };
    // "persona:" with nothing after the colon reaches the page as a null personaId.
    Case const cases[] = {
        { "go_live", Json::parse(R"({"action":"go_live"})") },
        { "persona:p1", Json::parse(R"({"action":"persona","personaId":"p1"})") },
        { "persona:", Json::parse(R"({"action":"persona","personaId":null})") },
        { "stop", Json::parse(R"({"action":"stop"})") },
    };
    std::vector<Json> expected;
    // All items are picked before any waiting, so the order check below covers actions sent one
    // right after another.
    for (auto const& c : cases) {
        select_tray_item(app, c.item);
        expected.push_back(c.command);
    }
    // At least as many events as picks, then the exact comparison below finds duplicates or a
    // changed order.
    ASSERT_TRUE(test_support::eventually([&] { return count(app.events(), "tray-command") >= expected.size(); }));
    std::vector<Json> received;
    for (auto const& event : app.events()) {
        if (event.name == "tray-command")
            received.push_back(event.payload);
    }
    EXPECT_EQ(received, expected) << "each action reaches the page once, in order";

    // A camera status change reaches the tray with the stored report.
    join();
    // Joining moves the camera line to "connecting…" while the session line keeps the stored
    // "backstage" report.
    EXPECT_TRUE(test_support::eventually([&] { return tray_menu(app)[1]["text"] == "Zelvora Camera: connecting…"; }));
    EXPECT_EQ(tray_menu(app)[0]["text"], "Session: backstage");
}

TEST_F(DesktopWindow, quit_without_a_running_session_leaves_the_room_and_exits)
{
    join();
    select_tray_item(app, "quit");
    // The process must exit by itself with status 0 within 30 s.
    EXPECT_EQ(app.process().wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(client_leaves(server), 1) << "the room was left before the process went";
}

TEST_F(DesktopWindow, quit_during_a_running_session_asks_first)
{
    // The "live" report is what makes the quit below ask first.
    ASSERT_TRUE(app.call("tray_update", { { "state", running_session } }).ok);
    join();

    select_tray_item(app, "quit");
    Json shown;
    // Polls up to 30 s until exactly one dialog is shown, keeping the list in shown for the checks
    // below.
    ASSERT_TRUE(test_support::eventually([&] { shown = dialogs(app); return shown.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(shown[0]["title"], "Quit Zelvora?");
    EXPECT_EQ(shown[0]["message"], "Your session is still running. Quitting Zelvora ends it, and Zelvora Camera goes back to the placeholder.");
    EXPECT_EQ(shown[0]["kind"], "warning");
    EXPECT_EQ(shown[0]["buttons"], Json::array({ "Quit", "Cancel" }));
    EXPECT_TRUE(main_window_visible(app));

    answer_dialog(app, shown[0], false);
    // An empty wait result after 1 s means the process is still running after Cancel.
    EXPECT_FALSE(app.process().wait(std::chrono::seconds(1)));
    EXPECT_EQ(sessions_on(server), 1u) << "Cancel keeps the camera session";
    EXPECT_EQ(vcam_state(app.call("vcam_status").value), "waiting_for_persona");

    select_tray_item(app, "quit");
    // Cancel leaves no lasting answer: the second quit shows the dialog again.
    ASSERT_TRUE(test_support::eventually([&] { shown = dialogs(app); return shown.size() == 1; }, std::chrono::seconds(30))) << "the next quit asks again";
    answer_dialog(app, shown[0], true);
    EXPECT_EQ(app.process().wait(std::chrono::seconds(30)), 0);
    // Quitting after confirmation still leaves the room cleanly, counted once by the server.
    EXPECT_EQ(client_leaves(server), 1);
}

}
