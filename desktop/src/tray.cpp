/*
 * Builds the menu-bar tray menu from the latest session report and the camera status, and turns
 * clicked item ids back into commands. menu_layout maps the report to items with ids "start",
 * "go_live", "stop" and "persona:<id>", and command_for parses those same ids. on_menu sends a
 * command to the main window as a "tray-command" event carrying its JSON, and handles "open" and
 * "quit" itself. refresh rebuilds the whole menu from a copy of the TrayModel report. create
 * starts without a report, so the first menu only offers opening and quitting.
 */
#include <quillane_desktop/tray.h>

#include <nlohmann/json.hpp>

#include <platform/log/log.h>
#include <platform/shell/shell.h>

namespace quillane_desktop {

namespace {
// Merges several lambdas into one visitor for std::visit, each lambda handling one alternative.
template<typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
}

// ordered_json keeps "action" first. A persona without an id gives
// {"action":"persona","personaId":null}.
std::string Command::to_json() const
{
    nlohmann::ordered_json json = std::visit(Overloaded {
                                                 [](Start) { return nlohmann::ordered_json { { "action", "start" } }; },
                                                 [](GoLive) { return nlohmann::ordered_json { { "action", "go_live" } }; },
                                                 [](Stop) { return nlohmann::ordered_json { { "action", "stop" } }; },
                                                 [](Persona const& persona) {
                                                     nlohmann::ordered_json json { { "action", "persona" } };
                                                     json["personaId"] = persona.persona_id ? nlohmann::ordered_json(*persona.persona_id) : nlohmann::ordered_json(nullptr);
                                                     return json;
                                                 },
                                             },
        value);
    // Compact output. Invalid UTF-8 in a persona id is replaced with U+FFFD instead of throwing.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}

namespace quillane_desktop::tray {

namespace {

constexpr auto log_target = "quillane_desktop::tray";
constexpr auto tray_id = "main";
// The bare prefix, with no id after it, is the "None" choice.
constexpr auto persona_prefix = std::string_view("persona:");

// 36 x 36 grey-and-alpha PNG, black on transparent, tinted by the menu bar.
constexpr unsigned char tray_icon_png[] = {
#include "tray_icon.png.inc"
};

using platform::shell::MenuItem;

MenuItem item(std::string id, std::string text, bool enabled) { return MenuItem::plain(std::move(id), std::move(text), enabled); }

MenuItem check(std::string id, std::string text, bool enabled, bool checked)
{
    return MenuItem::check(std::move(id), std::move(text), enabled, checked);
}

MenuItem separator() { return MenuItem::separator(); }

// The only item with a keyboard shortcut.
MenuItem quit_item() { return MenuItem::plain("quit", "Quit Zelvora", true, "CmdOrCtrl+Q"); }

// Built as a plain item and then switched to a submenu, so its children go in items.
MenuItem submenu(std::string id, std::string text, bool enabled)
{
    auto submenu = item(std::move(id), std::move(text), enabled);
    submenu.kind = MenuItem::Kind::Submenu;
    return submenu;
}

// busy wins over any status. An unknown status reads as "off", the same as no status.
std::string session_line(SessionState const& state)
{
    if (state.busy)
        return "Session: working…";
    if (!state.status)
        return "Session: off";
    if (*state.status == "backstage")
        return "Session: backstage";
    if (*state.status == "idle")
        return "Session: waiting for a GPU…";
    if (*state.status == "live")
        return "Session: live";
    return "Session: off";
}

// WaitingForPersona is shown to the user the same as Connecting.
std::string camera_line(vcam_core::VcamStatus const& status)
{
    return std::visit(Overloaded {
                          [](vcam_core::VcamStatus::Idle) { return "Zelvora Camera: placeholder"; },
                          [](vcam_core::VcamStatus::Connecting) { return "Zelvora Camera: connecting…"; },
                          [](vcam_core::VcamStatus::WaitingForPersona) { return "Zelvora Camera: connecting…"; },
                          [](vcam_core::VcamStatus::Streaming const&) { return "Zelvora Camera: showing your persona"; },
                          [](vcam_core::VcamStatus::Error const&) { return "Zelvora Camera: error (open Zelvora)"; },
                      },
        status.value());
}

}

// With no report yet, only an info line, Open and Quit are offered.
std::vector<MenuItem> menu_layout(std::optional<SessionState> const& report, vcam_core::VcamStatus const& camera)
{
    if (!report)
        return { item("info", "Open Zelvora to sign in and start", false), separator(), item("open", "Open Zelvora", true), quit_item() };

    auto const& state = *report;
    std::vector<MenuItem> menu { item("info", session_line(state), false), item("info-cam", camera_line(camera), false), separator() };

    // While the page reports busy, every session action is greyed out. Open and Quit stay enabled.
    auto const actions_enabled = !state.busy;
    auto const status = state.status.value_or("");
    if (state.status && status == "live") {
        menu.push_back(item("stop", "End Stream", actions_enabled));
    } else if (state.status && status == "idle") {
        menu.push_back(item("stop", "Leave Queue", actions_enabled));
    } else if (state.status && status == "backstage") {
        menu.push_back(item("go_live", "Go Live", actions_enabled));
        menu.push_back(item("stop", "Stop Session", actions_enabled));
    } else {
        menu.push_back(item("start", "Start Session", actions_enabled));
    }

    // Personas can be chosen only while live or backstage. The submenu is also disabled when there
    // are no personas, though it still lists the "None" item.
    auto const choice_open = state.status && (status == "live" || status == "backstage");
    auto personas = submenu("personas", "Persona", choice_open && !state.personas.empty());
    // "None" is checked when no persona is active.
    personas.items.push_back(check(std::string(persona_prefix), "None (original face)", choice_open, !state.active_persona_id));
    for (auto const& persona : state.personas) {
        auto const active = state.active_persona_id && *state.active_persona_id == persona.id;
        personas.items.push_back(check(std::string(persona_prefix) + persona.id, persona.name, choice_open, active));
    }
    menu.push_back(std::move(personas));

    menu.push_back(separator());
    menu.push_back(item("open", "Open Zelvora", true));
    menu.push_back(quit_item());
    return menu;
}

// "persona:" gives a Persona command with no id, and "persona:abc" gives id "abc". Other ids, such
// as "open", "quit" or the info lines, give nothing.
std::optional<Command> command_for(std::string_view id)
{
    if (id == "start")
        return Command { Command::Start {} };
    if (id == "go_live")
        return Command { Command::GoLive {} };
    if (id == "stop")
        return Command { Command::Stop {} };
    if (id.starts_with(persona_prefix)) {
        auto persona_id = id.substr(persona_prefix.size());
        if (persona_id.empty())
            return Command { Command::Persona {} };
        return Command { Command::Persona { std::string(persona_id) } };
    }
    return std::nullopt;
}

}

namespace quillane_desktop::tray {

// Stops at the first item that fails to append.
platform::Result<platform::shell::Menu> build_menu(platform::shell::AppHandle const&, std::optional<SessionState> const& report, vcam_core::VcamStatus const& camera)
{
    platform::shell::Menu menu;
    for (auto& entry : menu_layout(report, camera))
        TRY(menu.append(std::move(entry)));
    return menu;
}

platform::Result<platform::shell::TrayIcon> create(platform::shell::AppHandle const& app, vcam_core::VcamStatus const& camera)
{
    auto menu = TRY(build_menu(app, std::nullopt, camera));
    return app.create_tray(platform::shell::TrayIconOptions {
        .id = tray_id,
        .tooltip = "Zelvora",
        .png_icon = tray_icon_png,
        .icon_as_template = true,
        .menu_on_left_click = true,
        .menu = std::move(menu),
        .on_menu_event = on_tray_menu_event,
    });
}

// Does nothing if the tray is gone. If the new menu fails to build, the old menu stays and a
// warning is logged.
void refresh(platform::shell::AppHandle const& app, vcam_core::VcamStatus const& camera)
{
    auto tray = app.tray_by_id(tray_id);
    if (!tray)
        return;
    auto report = app.state<TrayModel>().copy();
    auto menu = build_menu(app, report, camera);
    if (!menu) {
        platform::log::warn(log_target, "tray menu: {}", menu.error());
        return;
    }
    (void)tray->set_menu(std::move(*menu));
}

// Commands are checked first. Ids that are neither a command nor "open" or "quit", such as the
// info lines, do nothing.
void on_menu(platform::shell::AppHandle const& app, std::string_view id)
{
    if (auto command = command_for(id)) {
        (void)app.emit_to("main", "tray-command", command->to_json());
        return;
    }
    if (id == "open")
        show_main(app);
    else if (id == "quit")
        app.exit(0);
}

// Unminimizes and focuses as well as showing, so a hidden or minimized window comes to the front.
// Errors from each step are ignored.
void show_main(platform::shell::AppHandle const& app)
{
    auto window = app.webview_window("main");
    if (!window)
        return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

}

namespace quillane_desktop {

// Passes only the clicked item's id on to the tray handler.
void on_tray_menu_event(platform::shell::AppHandle const& app, platform::shell::MenuEvent const& event)
{
    tray::on_menu(app, event.id);
}

}
