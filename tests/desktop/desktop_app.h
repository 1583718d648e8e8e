#pragma once
// The real desktop executable in a window, driven by a test: a page on
// http://localhost:3000 (page_server.mjs) that makes the test's calls and
// reports the events it receives, and the shell's test control path for the
// tray, dialogs and windows. Run under run-with-fake-livekit and run-gui.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tests/support/child_process.h>
#include <tests/support/shell_control.h>
#include <tests/support/temp_dir.h>

namespace desktop_test {

using Json = nlohmann::ordered_json;

// The value of a control-path answer; an error fails the test and gives T's default.
template<typename T>
T value_of(platform::Result<T> result)
{
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? std::move(*result) : T {};
}

struct CallResult {
    bool ok { false };
    Json value;        // when ok
    std::string error; // when rejected
};

struct Event {
    std::string name;
    Json payload;
};

// How the application is started. Each environment entry "NAME=value" sets or
// replaces a variable; a bare "NAME" removes it.
struct Launch {
    std::filesystem::path executable { DESKTOP_EXECUTABLE };
    std::vector<std::string> environment {};
    // Wait for the page and the control path; off for a launch that is to end at once.
    bool wait_until_ready { true };
};

class DesktopApp {
public:
    // Starts the page server and the desktop application, and waits until the
    // page listens. Fails the current test when either does not come up.
    explicit DesktopApp(Launch launch = {});
    ~DesktopApp();

    // The test's private folder: run/, data/ (XDG_DATA_HOME), home/, control/.
    std::filesystem::path const& work() const { return m_work.path(); }
    // The environment the application got: a second launch uses it too.
    std::vector<std::string> const& environment() const { return m_environment; }
    // Connects to the control path of whichever process serves it now.
    bool connect_shell();

    bool started() const { return m_started; }

    // The page calls `command` with `args` and the outcome comes back.
    CallResult call(std::string const& command, Json const& args = Json::object());
    // Every event the page received so far, in order of arrival.
    std::vector<Event> events();
    // Waits until an event satisfies `match` at position >= from; its index.
    template<typename Match>
    std::optional<std::size_t> wait_event(Match match, std::size_t from = 0, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // The shell's test control path (tray, dialogs, windows).
    test_support::ShellControl& shell() { return *m_shell; }

    test_support::ChildProcess& process() { return *m_desktop; }
    std::string log() const;

private:
    test_support::TempDir m_work { "desktop-test" };
    std::vector<std::string> m_environment;
    std::optional<test_support::ChildProcess> m_page;
    std::optional<test_support::ChildProcess> m_desktop;
    std::optional<test_support::ShellControl> m_shell;
    bool m_started { false };
};

// Whether `vcam_status` reports this driver within a minute.
bool driver_becomes(DesktopApp& app, std::string const& driver);

}

#include <thread>

template<typename Match>
std::optional<std::size_t> desktop_test::DesktopApp::wait_event(Match match, std::size_t from, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto const all = events();
        for (auto index = from; index < all.size(); ++index) {
            if (match(all[index]))
                return index;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
