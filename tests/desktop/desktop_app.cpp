/*
 * Drives the desktop application under test through two child processes: a node page server on
 * port 3000 and the application itself, whose environment points into a fresh temporary folder.
 * The constructor starts the page server and waits for it, builds the environment, starts the
 * application, and unless told not to, waits until the page reports ready and then connects the
 * shell control socket. call and events reach the application only through the page server's /test
 * endpoints via page_request. The destructor prints the log on failure, drops the shell
 * connection, then stops the application with SIGTERM and falls back to a kill.
 */
#include "desktop_app.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <tests/support/eventually.h>
#include <tests/support/local_http.h>

namespace desktop_test {

namespace {

constexpr int page_port = 3000;

// Returns the response body parsed as JSON. A failed connection, a status other than 200 and an
// unparseable body all give nullopt, so callers cannot tell them apart; a GET always sends an
// empty body whatever body holds.
std::optional<Json> page_request(std::string const& method, std::string const& path, Json const& body = Json::object())
{
    auto response = test_support::http_request("127.0.0.1", page_port, method, path, method == "GET" ? std::string() : body.dump());
    if (!response || response->first != 200)
        return std::nullopt;
    // Parsing with exceptions off (the third argument false) yields a discarded value on bad input
    // instead of throwing.
    auto parsed = Json::parse(response->second, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

}

DesktopApp::DesktopApp(Launch launch)
{
    auto const& work = m_work.path();
    // Under the XDG base directory spec, XDG_RUNTIME_DIR must be mode 0700, and the other folders
    // get the same owner-only mode.
    for (auto const* folder : { "run", "data", "config", "home", "control" }) {
        std::filesystem::create_directories(work / folder);
        std::filesystem::permissions(work / folder, std::filesystem::perms::owner_all);
    }

    m_page.emplace(test_support::ChildOptions { .argv = { "/usr/bin/env", "node", PAGE_SERVER, std::to_string(page_port) },
        .stderr_file = work / "page.log" });
    // Any JSON answer to /test/ready counts as up, within 30 s. Returning here leaves m_desktop
    // empty and m_started false.
    if (!test_support::eventually([] { return page_request("GET", "/test/ready").has_value(); }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the test page's server did not start";
        return;
    }

    m_environment = {
        "QUILLANE_WEB_URL=http://localhost:3000/",
        "QUILLANE_LOG=info",
        std::string("QUILLANE_SHELL_TEST_CONTROL=") + (work / "control" / "socket").string(),
        "XDG_RUNTIME_DIR=" + (work / "run").string(),
        "XDG_DATA_HOME=" + (work / "data").string(),
        "XDG_CONFIG_HOME=" + (work / "config").string(),
        "HOME=" + (work / "home").string(),
    };
    // The part before the first '='; for a bare "NAME", find gives npos and substr keeps the whole
    // string, so "HOME=/x" and "HOME" both give "HOME".
    auto name_of = [](std::string const& entry) { return entry.substr(0, entry.find('=')); };
    for (auto const& change : launch.environment) {
        // A change drops every entry of the same name, then is appended as written, so
        // "QUILLANE_LOG=debug" replaces "QUILLANE_LOG=info", and a later change of the same name
        // replaces an earlier one.
        std::erase_if(m_environment, [&](std::string const& entry) { return name_of(entry) == name_of(change); });
        m_environment.push_back(change);
    }
    m_desktop.emplace(test_support::ChildOptions {
        .argv = { launch.executable.string() },
        .environment = m_environment,
        .stderr_file = work / "desktop.err",
    });
    if (!launch.wait_until_ready)
        return;
    // A zero timeout makes wait a non-blocking poll of whether the application has exited.
    auto running = [this] { return !m_desktop->wait(std::chrono::milliseconds(0)); };
    auto ready = test_support::eventually([&] {
        auto state = page_request("GET", "/test/ready");
        // The wait also ends when the application exits, so a crash is reported at once instead of
        // after the full timeout.
        return !running() || (state && (*state)["ready"] == true);
    });
    // running() is checked again because the wait above also succeeds when the process has exited.
    if (!ready || !running()) {
        ADD_FAILURE() << "the desktop application did not bring up the page\n" << log();
        return;
    }
    // m_started is true only when the page is ready and the shell control connection is made.
    m_started = connect_shell();
}

bool DesktopApp::connect_shell()
{
    // Dropping the old connection first means a failed reconnect leaves m_shell empty, and shell()
    // must not be called then.
    m_shell.reset();
    auto shell = test_support::ShellControl::connect((m_work.path() / "control" / "socket").string());
    if (!shell) {
        ADD_FAILURE() << "the shell's control path: " << shell.error().message();
        return false;
    }
    m_shell.emplace(std::move(*shell));
    return true;
}

DesktopApp::~DesktopApp()
{
    if (::testing::Test::HasFailure())
        std::cerr << "---- desktop application log ----\n" << log() << "\n";
    // The shell's control connection goes before the application does.
    m_shell.reset();
    if (m_desktop)
        m_desktop->signal(SIGTERM);
    // Allows up to 5 s for SIGTERM to end the application before killing it.
    if (m_desktop && !m_desktop->wait(std::chrono::seconds(5)))
        m_desktop->kill();
}

CallResult DesktopApp::call(std::string const& command, Json const& args)
{
    auto answer = page_request("POST", "/test/call", Json { { "cmd", command }, { "args", args } });
    if (!answer) {
        ADD_FAILURE() << "the page did not answer the call " << command;
        // A default CallResult has ok false and an empty error.
        return {};
    }
    CallResult result;
    // Anything other than JSON true counts as rejected, and then "error" must hold a string or get
    // throws.
    result.ok = (*answer)["ok"] == true;
    if (result.ok)
        result.value = (*answer)["value"];
    else
        result.error = (*answer)["error"].get<std::string>();
    return result;
}

std::vector<Event> DesktopApp::events()
{
    std::vector<Event> events;
    auto all = page_request("GET", "/test/events");
    if (!all)
        return events;
    // Each element needs a string "name"; an unanswered request gives an empty list, not a
    // failure.
    for (auto& event : *all)
        events.push_back(Event { event["name"].get<std::string>(), event["payload"] });
    return events;
}

std::string DesktopApp::log() const
{
    std::ifstream errors(m_work.path() / "desktop.err");
    std::stringstream text;
    // Captured output comes first, then the contents of desktop.err.
    text << (m_desktop ? m_desktop->output() : std::string()) << errors.rdbuf();
    return text.str();
}

bool driver_becomes(DesktopApp& app, std::string const& driver)
{
    // Each attempt makes a fresh call; a rejected or failed call has a null value, which never
    // equals driver, so polling continues for up to 60 s.
    return test_support::eventually([&] { return app.call("vcam_status").value["driver"] == driver; }, std::chrono::seconds(60));
}

}
