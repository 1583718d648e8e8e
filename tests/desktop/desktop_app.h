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

#include <nlohmann/json.hpp>

#include <tests/support/shell_control.h>

namespace desktop_test {

using Json = nlohmann::ordered_json;

// A child process, killed (TERM, then KILL) if still running when dropped.
class Child {
public:
    Child() = default;
    // The environment is this process's with `environment` applied (see Launch).
    Child(std::vector<std::string> argv, std::vector<std::string> environment, std::filesystem::path const& output);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    bool running();
    // The exit status once it has ended; nothing when it is still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void stop();

private:
    int m_pid { -1 };
    std::optional<int> m_status;
};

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
    std::vector<std::string> environment;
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
    std::filesystem::path const& work() const { return m_work; }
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

    Child& process() { return m_desktop; }
    std::string log() const;

private:
    std::filesystem::path m_work;
    std::vector<std::string> m_environment;
    Child m_page;
    Child m_desktop;
    std::optional<test_support::ShellControl> m_shell;
    bool m_started { false };
};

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
