/*
 * Builds tray icons on an app indicator whose menus are toolkit widgets made from a validated
 * `MenuItem` model. `Menu::append` checks each item (accelerators convert, only submenus hold
 * children). `AppHandle::create_tray` checks that the PNG decodes, then on the main thread writes
 * it to a file, creates the indicator, stores a `TrayImpl` in `app->trays` under its id and
 * installs the menu. Each clickable widget carries its index path into the model and the tray's
 * id, so a click finds the tray and item again and calls `on_menu_event`. `TrayIcon::set_menu`
 * updates widgets in place when the new menu has the same shape, and rebuilds them otherwise.
 */
#include <platform/shell/internal.h>

#include <platform/base/private_file.h>

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

namespace platform::shell {

// ---------------------------------------------------------------------------
// Menu model

MenuItem MenuItem::plain(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator)
{
    // Each factory sets every field, so fields a kind does not use hold fixed defaults, such as no
    // accelerator, not checked and no children.
    return MenuItem { .kind = Kind::Plain, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = false, .accelerator = std::move(accelerator), .items = {} };
}

MenuItem MenuItem::check(std::string id, std::string text, bool enabled, bool checked)
{
    return MenuItem { .kind = Kind::Check, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = checked, .accelerator = {}, .items = {} };
}

MenuItem MenuItem::submenu(std::string id, std::string text, bool enabled, std::vector<MenuItem> items)
{
    return MenuItem { .kind = Kind::Submenu, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = false, .accelerator = {}, .items = std::move(items) };
}

MenuItem MenuItem::separator()
{
    return MenuItem { .kind = Kind::Separator, .id = {}, .text = {}, .enabled = true, .checked = false, .accelerator = {}, .items = {} };
}

namespace {

// "CmdOrCtrl+Shift+Q" as the toolkit's accelerator text ("<Control><Shift>q").
Result<std::string> toolkit_accelerator(std::string_view accelerator)
{
    // Lookup is exact and case-sensitive, and several spellings share one toolkit modifier; "Cmd"
    // and "Command" become `<Super>`, not `<Control>`.
    static std::pair<std::string_view, std::string_view> const modifiers[] = {
        { "CmdOrCtrl", "<Control>" }, { "CommandOrControl", "<Control>" }, { "Ctrl", "<Control>" },
        { "Control", "<Control>" }, { "Shift", "<Shift>" }, { "Alt", "<Alt>" }, { "Option", "<Alt>" },
        { "Super", "<Super>" }, { "Cmd", "<Super>" }, { "Command", "<Super>" },
    };
    std::string result;
    std::string_view rest = accelerator;
    // Every piece before a '+' must be a modifier. For "CmdOrCtrl+Shift+Q" this appends
    // "<Control>" and then "<Shift>", leaving rest "Q". An empty piece, as in "Ctrl++", matches no
    // modifier and fails.
    for (;;) {
        auto plus = rest.find('+');
        if (plus == std::string_view::npos)
            break;
        auto part = rest.substr(0, plus);
        auto modifier = std::find_if(std::begin(modifiers), std::end(modifiers), [&](auto const& entry) { return entry.first == part; });
        if (modifier == std::end(modifiers))
            return fail("accelerator {}: unknown modifier {}", accelerator, part);
        result += modifier->second;
        rest.remove_prefix(plus + 1);
    }
    // "Shift+" leaves nothing after the last '+', so it has no key.
    if (rest.empty())
        return fail("accelerator {}: no key", accelerator);
    // Key names as the toolkit spells them: "q", "space", "Return", "F4".
    static std::pair<std::string_view, std::string_view> const renamed[] = { { "Enter", "Return" }, { "Esc", "Escape" } };
    std::string key(rest);
    for (auto const& [name, toolkit_name] : renamed) {
        if (key == name)
            key = toolkit_name;
    }
    // The candidate is parsed with the modifiers already gathered, and a key of 0 after parsing
    // means the toolkit rejected it.
    auto parses = [&](std::string const& candidate) {
        guint parsed_key = 0;
        GdkModifierType parsed_modifiers {};
        gtk_accelerator_parse((result + candidate).c_str(), &parsed_key, &parsed_modifiers);
        return parsed_key != 0;
    };
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // A single character is always lowercased, so "Q" gives "<Control><Shift>q". A longer name is
    // kept if it parses as written ("F4", "Return"), and otherwise its lowercase form is tried.
    if (key.size() == 1 || !parses(key))
        key = lower;
    // The error quotes the key as the caller wrote it, before any renaming or lowercasing.
    if (!parses(key))
        return fail("accelerator {}: unknown key {}", accelerator, rest);
    result += key;
    return result;
}

// Validates an item and, recursively, all of its children; the first failure ends the check.
Result<void> check_item(MenuItem const& item)
{
    if (item.accelerator)
        TRY(check_accelerator(*item.accelerator));
    if (item.kind != MenuItem::Kind::Submenu && !item.items.empty())
        return fail("menu item {}: only a submenu holds items", item.id);
    for (auto const& child : item.items)
        TRY(check_item(child));
    return {};
}

}

// Only the success of the conversion matters here; `show_item` converts the same text again when
// it shows the item.
Result<void> check_accelerator(std::string_view accelerator)
{
    TRY(toolkit_accelerator(accelerator));
    return {};
}

// Validation comes first, so a rejected item leaves the menu unchanged.
Result<void> Menu::append(MenuItem item)
{
    TRY(check_item(item));
    m_items.push_back(std::move(item));
    return {};
}

// `position` is a path of indexes from the top level. {2, 0} is the first child of the third item.
// An empty path or an index out of range gives null.
MenuItem const* menu_item_at(std::vector<MenuItem> const& items, std::span<size_t const> position)
{
    if (position.empty() || position[0] >= items.size())
        return nullptr;
    auto const& item = items[position[0]];
    return position.size() == 1 ? &item : menu_item_at(item.items, position.subspan(1));
}

// ---------------------------------------------------------------------------
// The toolkit's menu

namespace {

// Where a widget's item sits in the tray's model: the id is read from there,
// whole, because a C string would end at the first NUL.
constexpr char const* ITEM_POSITION_KEY = "quillane-menu-item-position";

// Each clickable widget owns one of these. The app is held weakly and the tray is named by id, so
// a click after the app or tray has gone does nothing.
struct TraySignals {
    std::weak_ptr<AppCore> app;
    std::string tray_id;
};

// The item is looked up through the tray's current model on every click, never through a pointer
// kept from when the widget was built.
void on_item_activate(GtkMenuItem* widget, gpointer data)
{
    auto const& signals = *static_cast<TraySignals*>(data);
    auto app = signals.app.lock();
    if (!app)
        return;
    auto tray = app->trays.find(signals.tray_id);
    if (tray == app->trays.end() || !tray->second->on_menu_event)
        return;
    auto const* position = static_cast<MenuPosition const*>(g_object_get_data(G_OBJECT(widget), ITEM_POSITION_KEY));
    auto const* item = position ? menu_item_at(tray->second->menu.items(), *position) : nullptr;
    if (!item)
        return;
    // The toolkit has flipped the check mark; the model says what it shows
    // until the application sets another menu, which may equal this one.
    if (item->kind == MenuItem::Kind::Check && bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget))) != item->checked) {
        // The handler is blocked while the mark is restored, because setting the check state
        // activates the item and would call this function again.
        g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_item_activate), nullptr);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked);
        g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_item_activate), nullptr);
    }
    // Copies: the handler may replace this very menu.
    auto id = item->id;
    auto handler = tray->second->on_menu_event;
    handler(app->handle(), MenuEvent { .id = std::move(id) });
}

// The toolkit shows UTF-8 up to the first NUL; every byte that is not valid
// UTF-8 (NUL included) is shown as U+FFFD instead of ending the label.
std::string shown_label(std::string const& text)
{
    // The explicit length lets bytes after an embedded NUL reach the toolkit as U+FFFD. The
    // returned copy is NUL-terminated and has to be freed with `g_free`.
    gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    std::string shown(valid);
    g_free(valid);
    return shown;
}

// What the widget shows of its item. The caller keeps the item's handler from
// hearing this: setting a check state activates the item.
void show_item(GtkWidget* widget, MenuItem const& item)
{
    // A separator has no label, state or accelerator.
    if (item.kind == MenuItem::Kind::Separator)
        return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), shown_label(item.text).c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItem::Kind::Check)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    guint key = 0;
    GdkModifierType modifiers {};
    // An item with no accelerator, or one that fails to convert, leaves key 0. That clears any
    // accelerator the reused widget showed before.
    if (item.accelerator)
        gtk_accelerator_parse(toolkit_accelerator(*item.accelerator).value_or("").c_str(), &key, &modifiers);
    if (auto* label = gtk_bin_get_child(GTK_BIN(widget)); label && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
}

// `parent` is this menu's path in the model. Each child's path is the parent's with its own index
// appended, which `on_item_activate` later resolves with `menu_item_at`.
GtkWidget* build_gtk_menu(std::vector<MenuItem> const& items, MenuPosition const& parent, std::shared_ptr<AppCore> const& app, std::string const& tray_id)
{
    GtkWidget* menu = gtk_menu_new();
    for (size_t index = 0; index < items.size(); ++index) {
        auto const& item = items[index];
        auto position = parent;
        position.push_back(index);
        GtkWidget* widget = nullptr;
        switch (item.kind) {
        case MenuItem::Kind::Separator:
            // Plain items and submenu headers use the same plain widget; only a check item needs
            // its own widget type.
            widget = gtk_separator_menu_item_new();
            break;
        case MenuItem::Kind::Check:
            widget = gtk_check_menu_item_new();
            break;
        case MenuItem::Kind::Plain:
        case MenuItem::Kind::Submenu:
            widget = gtk_menu_item_new();
            break;
        }
        show_item(widget, item);
        if (item.kind == MenuItem::Kind::Submenu)
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_gtk_menu(item.items, position, app, tray_id));
        // Only plain and check items report clicks. The position and the `TraySignals` are heap
        // copies that the toolkit frees with their destroy callbacks when the widget or connection
        // goes away.
        if (item.kind == MenuItem::Kind::Plain || item.kind == MenuItem::Kind::Check) {
            g_object_set_data_full(G_OBJECT(widget), ITEM_POSITION_KEY, new MenuPosition(std::move(position)),
                [](gpointer data) { delete static_cast<MenuPosition*>(data); });
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new TraySignals { app, tray_id },
                [](gpointer data, GClosure*) { delete static_cast<TraySignals*>(data); }, GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // Shows the built widgets recursively, submenus included, before the menu is handed to the
    // indicator.
    gtk_widget_show_all(menu);
    return menu;
}

// The same kinds at the same places, submenus included: the widgets can stay.
bool same_shape(std::vector<MenuItem> const& shown, std::vector<MenuItem> const& next)
{
    // The four-iterator `std::equal` also requires equal lengths, at every level of nesting.
    return std::equal(shown.begin(), shown.end(), next.begin(), next.end(),
        [](MenuItem const& a, MenuItem const& b) { return a.kind == b.kind && same_shape(a.items, b.items); });
}

// Requires `same_shape(shown, next)`, so the widget children and both vectors line up index by
// index. Unchanged items are skipped, and changed ones are redrawn with the click handler blocked.
void update_gtk_menu(GtkWidget* menu, std::vector<MenuItem> const& shown, std::vector<MenuItem> const& next)
{
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    size_t index = 0;
    for (GList* child = children; child; child = child->next, ++index) {
        if (shown[index] == next[index])
            continue;
        auto* widget = GTK_WIDGET(child->data);
        g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_item_activate), nullptr);
        show_item(widget, next[index]);
        g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_item_activate), nullptr);
        // A submenu's children are compared again one by one, so only those that differ are
        // redrawn.
        if (auto* submenu = next[index].kind == MenuItem::Kind::Submenu ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)) : nullptr)
            update_gtk_menu(submenu, shown[index].items, next[index].items);
    }
    g_list_free(children);
}

// Attaching a menu costs the indicator time that grows with the square of its
// items; changing the attached one in place grows with the items changed.
void install_menu(AppCore& app, TrayImpl& tray, Menu menu)
{
    // Same shape: an equal menu costs nothing, and any other is applied to the existing widgets,
    // whose stored paths stay valid.
    if (tray.gtk_menu && same_shape(tray.menu.items(), menu.items())) {
        if (menu == tray.menu)
            return;
        update_gtk_menu(tray.gtk_menu, tray.menu.items(), menu.items());
        tray.menu = std::move(menu);
        return;
    }
    // Otherwise a new menu is built and handed to the indicator before the old one is destroyed.
    // Destroying it frees each old widget's position and `TraySignals`.
    GtkWidget* old_menu = tray.gtk_menu;
    tray.menu = std::move(menu);
    // `shared_from_this` requires the `AppCore` to be owned by a `shared_ptr`.
    tray.gtk_menu = build_gtk_menu(tray.menu.items(), {}, app.shared_from_this(), tray.id);
    // Sinks the floating reference, so the tray holds its own reference that the final unref on
    // replacement releases.
    g_object_ref_sink(tray.gtk_menu);
    app_indicator_set_menu(APP_INDICATOR(tray.indicator), GTK_MENU(tray.gtk_menu));
    if (old_menu) {
        gtk_widget_destroy(old_menu);
        g_object_unref(old_menu);
    }
}

Result<void> check_png(std::span<unsigned char const> png)
{
    // Decodes the whole image with a PNG loader. The loader is closed even after a failed write,
    // before it is released.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
    if (!ok)
        gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (!ok) {
        // A failure can leave `error` null, which is reported as "unknown error".
        std::string message = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        return fail("tray icon: the image does not decode: {}", message);
    }
    return {};
}

// The indicator takes its icon from a file.
Result<std::string> write_icon(std::string const& identifier, std::string const& tray_id, std::span<unsigned char const> png)
{
    auto directory = TRY(runtime_dir());
    // With identifier "app" and tray id "main", the file is "app-tray-main.png" in the runtime
    // directory.
    auto path = directory / fmt::format("{}-tray-{}.png", identifier, tray_id);
    if (auto written = write_atomically(path, { reinterpret_cast<char const*>(png.data()), png.size() }); !written)
        return std::unexpected(written.error().context("tray icon"));
    return path.string();
}

}

// ---------------------------------------------------------------------------
// TrayIcon

TrayIcon::TrayIcon(std::shared_ptr<AppCore> app, std::string id)
    : m_app(std::move(app))
    , m_id(std::move(id))
{
}

// The work runs through `run_on_main` and reports through `outcome`, captured by reference. A
// failure of `run_on_main` itself is returned first, and a missing tray is returned second.
Result<void> TrayIcon::set_menu(Menu menu) const
{
    Result<void> outcome;
    TRY(m_app->run_on_main([&] {
        auto tray = m_app->trays.find(m_id);
        if (tray == m_app->trays.end()) {
            outcome = fail("shell: no tray {}", m_id);
            return;
        }
        install_menu(*m_app, *tray->second, std::move(menu));
    }));
    return outcome;
}

Result<Menu> TrayIcon::menu() const
{
    // Starts as "no tray" and is replaced by a copy of the model only when the tray exists.
    Result<Menu> outcome = fail("shell: no tray {}", m_id);
    TRY(m_app->run_on_main([&] {
        if (auto tray = m_app->trays.find(m_id); tray != m_app->trays.end())
            outcome = tray->second->menu;
    }));
    return outcome;
}

// The indicator opens its menu on any click and shows the icon as given, so
// `menu_on_left_click` and `icon_as_template` have nothing to change here.
Result<TrayIcon> AppHandle::create_tray(TrayIconOptions options) const
{
    // The image is checked before the main thread is asked, so a bad icon fails with no file
    // written and no tray created.
    TRY(check_png(options.png_icon));
    Result<void> outcome;
    TRY(m_app->run_on_main([&] {
        // A duplicate id fails before the icon file is written, so the existing tray's file is
        // untouched.
        if (m_app->trays.contains(options.id)) {
            outcome = fail("shell: a tray {} exists already", options.id);
            return;
        }
        auto icon_path = write_icon(m_app->context.config.identifier, options.id, options.png_icon);
        if (!icon_path) {
            outcome = std::unexpected(icon_path.error());
            return;
        }
        auto tray = std::make_unique<TrayImpl>();
        tray->id = options.id;
        tray->icon_path = *icon_path;
        tray->on_menu_event = std::move(options.on_menu_event);
        // The tray id names the indicator, and the tooltip serves as both the icon's description
        // and the indicator's title.
        auto* indicator = app_indicator_new(options.id.c_str(), tray->icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        tray->indicator = indicator;
        app_indicator_set_icon_full(indicator, tray->icon_path.c_str(), options.tooltip.c_str());
        app_indicator_set_title(indicator, options.tooltip.c_str());
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        // The tray is stored before its menu is built, so the first click can already find it by
        // id.
        auto& installed = *m_app->trays.emplace(options.id, std::move(tray)).first->second;
        install_menu(*m_app, installed, std::move(options.menu));
    }));
    TRY(outcome);
    return TrayIcon(m_app, options.id);
}

}

namespace platform::shell {

// Removes only the icon files; each unlink's result is ignored.
void remove_tray_icons(AppCore& app)
{
    for (auto const& [id, tray] : app.trays)
        ::unlink(tray->icon_path.c_str());
}

}
