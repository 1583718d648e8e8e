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
    Child(std::vector<std::string> argv, std::vector<std::string> extra_environment, std::filesystem::path const& output);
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

class DesktopApp {
public:
    // Starts the page server and the desktop application, and waits until the
    // page listens. Fails the current test when either does not come up.
    DesktopApp();
    ~DesktopApp();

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
