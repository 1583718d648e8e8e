#pragma once
// Client of the shell's test-only control path (platform/shell: TEST_CONTROL_ENV):
// reads the tray menu, selects tray items, lists and answers dialogs, closes
// windows, sends a reopen, reports visibility, takes screenshots and runs
// script in a page (as a user gesture).

#include <platform/base/error.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

class ShellControl {
public:
    // Connects to the socket, waiting until the application listens there.
    static platform::Result<ShellControl> connect(std::string const& socket_path, std::chrono::milliseconds limit = std::chrono::seconds(60));

    ShellControl(ShellControl&& other) noexcept;
    ShellControl& operator=(ShellControl&& other) noexcept;
    ~ShellControl();

    // One request ({"op": ...}); the answer's "result", or its error.
    platform::Result<nlohmann::json> request(nlohmann::json const& request);

    // The menu model: [{kind, id, text, enabled, checked?, accelerator?, items?}].
    platform::Result<nlohmann::json> tray_menu(std::string const& tray = "main");
    platform::Result<void> select_tray_item(std::string const& item, std::string const& tray = "main");
    // By place: index by index from the top into submenus. For ids JSON cannot carry.
    platform::Result<void> select_tray_item_at(std::vector<size_t> const& position, std::string const& tray = "main");
    // The labels the menu shows (as the toolkit holds them); a submenu as a nested array.
    platform::Result<nlohmann::json> tray_labels(std::string const& tray = "main");
    // {menu: which toolkit menu is attached, checks: the shown check marks, null for none}.
    platform::Result<nlohmann::json> tray_widgets(std::string const& tray = "main");
    // [{id, kind, title, message, buttons}]
    platform::Result<nlohmann::json> dialogs();
    platform::Result<void> answer_dialog(int64_t id, bool accept);
    // As the window's close button does: the close request reaches the app.
    platform::Result<void> close_window(std::string const& label = "main");
    platform::Result<void> reopen();
    platform::Result<bool> is_visible(std::string const& label = "main");
    platform::Result<std::string> url(std::string const& label = "main");
    // How many toolkit windows are on screen (dialogs included).
    platform::Result<int> visible_toplevels();
    platform::Result<void> screenshot(std::string const& png_path, std::string const& label = "main");
    // Runs `script` as an async function's body in the page; its JSON result.
    platform::Result<nlohmann::json> eval(std::string const& script, std::string const& label = "main");

private:
    explicit ShellControl(int fd)
        : m_fd(fd)
    {
    }
    int m_fd { -1 };
    std::string m_buffer;
};

}
