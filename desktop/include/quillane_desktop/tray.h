#pragma once
// The menu-bar tray: a menu that mirrors the page's session and the camera's
// status, and sends the session actions to the page as "tray-command". The
// tray never acts on the session itself.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/base/error.h>
#include <platform/shell/shell.h>
#include <quillane_desktop/session_state.h>
#include <vcam_core/status.h>

namespace quillane_desktop {

// A tray action for the page; only ever written.
struct Command {
    struct Start {
    };
    struct GoLive {
    };
    struct Stop {
    };
    struct Persona {
        std::optional<std::string> persona_id;
    };
    std::variant<Start, GoLive, Stop, Persona> value;

    // {"action":"persona","personaId":null}: "action" first; "personaId" only
    // for Persona, and always there.
    std::string to_json() const;
};

}

namespace quillane_desktop::tray {

// The menu for the last report (none before the page's first) and the camera
// status, as the model the shell builds the tray's menu from.
std::vector<platform::shell::MenuItem> menu_layout(std::optional<SessionState> const&, vcam_core::VcamStatus const&);

// The command a menu identifier sends to the page, if it sends one.
std::optional<Command> command_for(std::string_view menu_id);

platform::Result<platform::shell::Menu> build_menu(platform::shell::AppHandle const&, std::optional<SessionState> const&, vcam_core::VcamStatus const&);

// The tray icon "main" with the first menu (no report yet). The shell keeps it.
platform::Result<platform::shell::TrayIcon> create(platform::shell::AppHandle const&, vcam_core::VcamStatus const&);

// Rebuilds the menu of tray "main" from TrayModel and the status; nothing
// when the tray does not exist yet. Any thread.
void refresh(platform::shell::AppHandle const&, vcam_core::VcamStatus const&);

void on_menu(platform::shell::AppHandle const&, std::string_view id);

// Shows, un-minimises and focuses window "main"; each failure is ignored.
void show_main(platform::shell::AppHandle const&);

}

namespace quillane_desktop {

void on_tray_menu_event(platform::shell::AppHandle const&, platform::shell::MenuEvent const&);

}
