// The test-only control path: one JSON request per line on a Unix socket, one
// JSON answer per line. It stands in for the person at the screen (tray
// clicks, dialog answers, window closes); the application never sees it.
// Built only with QUILLANE_SHELL_TEST_CONTROL, never into a release.

#include <platform/shell/internal.h>
#include <platform/shell/unix_listener.h>

#include <platform/log/log.h>

#include <cairo.h>
#include <chrono>
#include <fmt/ranges.h>

namespace platform::shell {

namespace {

// What the control path reads and does, on the main thread.

Json menu_to_json(Menu const& menu)
{
    // A lambda cannot name itself, so it receives itself as self to recurse into submenus. kinds
    // is indexed by the enum's integer value and relies on the order Plain, Check, Submenu,
    // Separator. "checked" appears only on check items, "items" only on submenus. Example: a
    // disabled check item "dark" gives
    // {"kind":"check","id":"dark","text":…,"enabled":false,"checked":false}.
    auto item_json = [](auto const& self, MenuItem const& item) -> Json {
        static char const* const kinds[] = { "plain", "check", "submenu", "separator" };
        Json json { { "kind", kinds[int(item.kind)] }, { "id", item.id }, { "text", item.text }, { "enabled", item.enabled } };
        if (item.kind == MenuItem::Kind::Check)
            json["checked"] = item.checked;
        if (item.accelerator)
            json["accelerator"] = *item.accelerator;
        if (item.kind == MenuItem::Kind::Submenu) {
            json["items"] = Json::array();
            for (auto const& child : item.items)
                json["items"].push_back(self(self, child));
        }
        return json;
    };
    Json items = Json::array();
    for (auto const& item : menu.items())
        items.push_back(item_json(item_json, item));
    return items;
}

// The model item at the position must exist and be plain or check; separators and submenus cannot
// be clicked. The GTK widgets are then walked with the same indices, so this relies on the toolkit
// menu's children matching the model items one to one and in order.
Result<void> activate_tray_item_at(AppCore& app, std::string_view tray_id, MenuPosition const& position)
{
    auto tray = app.trays.find(tray_id);
    if (tray == app.trays.end())
        return fail("no tray {}", tray_id);
    auto const* item = menu_item_at(tray->second->menu.items(), position);
    if (!item || (item->kind != MenuItem::Kind::Plain && item->kind != MenuItem::Kind::Check))
        return fail("tray {} has no item at {}", tray_id, fmt::join(position, "."));
    GtkWidget* widget = tray->second->gtk_menu;
    // Example position [2,0]: depth 0 takes the third child of the tray menu, depth 1 opens that
    // child's submenu and takes its first child.
    for (size_t depth = 0; depth < position.size(); ++depth) {
        if (depth > 0)
            widget = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        widget = GTK_WIDGET(g_list_nth_data(children, guint(position[depth])));
        g_list_free(children);
    }
    // Sensitivity is read from the widget, the thing on screen, not from the model's enabled flag.
    if (!gtk_widget_get_sensitive(widget))
        return fail("tray item at {} is disabled", fmt::join(position, "."));
    // Emits the item's activate signal, as a click would.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
    return {};
}

// Depth-first search for the first plain or check item with this id, building the index path on
// the way. It pushes on entry and pops on backtrack, so position holds the path to the match when
// it returns true. Items without children recurse into an empty list and return false. The click
// itself goes through activate_tray_item_at, which looks the tray up again.
Result<void> activate_tray_item(AppCore& app, std::string_view tray_id, std::string_view item_id)
{
    auto tray = app.trays.find(tray_id);
    if (tray == app.trays.end())
        return fail("no tray {}", tray_id);
    auto find = [&](auto const& self, std::vector<MenuItem> const& items, MenuPosition& position) -> bool {
        for (size_t index = 0; index < items.size(); ++index) {
            auto const& item = items[index];
            position.push_back(index);
            bool selectable = item.kind == MenuItem::Kind::Plain || item.kind == MenuItem::Kind::Check;
            if ((selectable && item.id == item_id) || self(self, item.items, position))
                return true;
            position.pop_back();
        }
        return false;
    };
    MenuPosition position;
    if (!find(find, tray->second->menu.items(), position))
        return fail("tray {} has no item {}", tray_id, item_id);
    return activate_tray_item_at(app, tray_id, position);
}

// Reports the check marks the toolkit menu shows, not the model. Each submenu becomes a nested
// array; a check item gives its state and any other item null. Example: [null, true, [false]].
Json tray_checks_json(TrayImpl const& tray)
{
    auto checks = [](auto const& self, GtkWidget* menu) -> Json {
        Json shown = Json::array();
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* child = children; child; child = child->next) {
            auto* widget = GTK_WIDGET(child->data);
            if (auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
                shown.push_back(self(self, submenu));
            else
                shown.push_back(GTK_IS_CHECK_MENU_ITEM(widget) ? Json(bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)))) : Json(nullptr));
        }
        g_list_free(children);
        return shown;
    };
    return checks(checks, tray.gtk_menu);
}

// Same nesting as the check marks, but with each item's label; an item without a label gives "".
Json tray_labels_json(TrayImpl const& tray)
{
    auto labels = [](auto const& self, GtkWidget* menu) -> Json {
        Json shown = Json::array();
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* child = children; child; child = child->next) {
            auto* widget = GTK_MENU_ITEM(child->data);
            if (auto* submenu = gtk_menu_item_get_submenu(widget))
                shown.push_back(self(self, submenu));
            else
                shown.push_back(gtk_menu_item_get_label(widget) ? gtk_menu_item_get_label(widget) : "");
        }
        g_list_free(children);
        return shown;
    };
    return labels(labels, tray.gtk_menu);
}

// kinds is indexed by the dialog kind's integer value. A dialog without a button pair is listed
// with the single button "OK".
Json open_dialogs_json(AppCore& app)
{
    static char const* const kinds[] = { "info", "warning", "error" };
    Json list = Json::array();
    for (auto const& open : app.dialogs) {
        Json buttons = open.dialog.buttons ? Json::array({ open.dialog.buttons->first, open.dialog.buttons->second }) : Json::array({ "OK" });
        list.push_back({ { "id", open.id }, { "kind", kinds[int(open.dialog.kind)] }, { "title", open.dialog.title },
            { "message", open.dialog.message }, { "buttons", buttons } });
    }
    return list;
}

// Accepting a two-button dialog sends ACCEPT, a one-button dialog OK; declining sends CANCEL to
// either. The response reaches the dialog's own handler, as a click would.
Result<void> answer_dialog(AppCore& app, int64_t id, bool accept)
{
    auto open = std::find_if(app.dialogs.begin(), app.dialogs.end(), [&](OpenDialog const& dialog) { return dialog.id == id; });
    if (open == app.dialogs.end())
        return fail("no open dialog {}", id);
    GtkResponseType response = accept ? (open->dialog.buttons ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_OK) : GTK_RESPONSE_CANCEL;
    gtk_dialog_response(GTK_DIALOG(open->widget), response);
    return {};
}

// The request goes to the callback as raw user data. The callback takes ownership at once, so it
// is freed on every path, and done runs exactly once. Only the visible region is captured, written
// as a PNG to path.
void take_snapshot(WindowImpl& window, std::string path, std::function<void(Result<void>)> done)
{
    struct Request {
        std::string path;
        std::function<void(Result<void>)> done;
    };
    webkit_web_view_get_snapshot(window.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!surface) {
                // A null surface comes with a set GError, which is reported and then freed.
                request->done(fail("snapshot: {}", error->message));
                g_error_free(error);
                return;
            }
            cairo_status_t status = cairo_surface_write_to_png(surface, request->path.c_str());
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS)
                request->done(fail("snapshot: write {}: {}", request->path, cairo_status_to_string(status)));
            else
                request->done({});
        },
        new Request { std::move(path), std::move(done) });
}

// done is moved onto the heap for the callback, which takes ownership the same way as in
// take_snapshot.
void evaluate_in_page(WindowImpl& window, std::string script, std::function<void(Result<Json>)> done)
{
    using Done = std::function<void(Result<Json>)>;
    // Run as an async function's body; calls made this way count as user gestures.
    webkit_web_view_call_async_javascript_function(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                (*done)(fail("script: {}", error->message));
                g_error_free(error);
                return;
            }
            // undefined, a null JSON string, or text that does not parse all turn into JSON null.
            // Any other value is serialised by the JS engine and parsed back, so the caller gets
            // plain JSON.
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            auto parsed = json ? Json::parse(json, nullptr, false) : Json(nullptr);
            g_free(json);
            g_object_unref(value);
            (*done)(parsed.is_discarded() ? Json(nullptr) : parsed);
        },
        new Done(std::move(done)));
}

// How long wait_for blocks for a snapshot or a script before giving up.
constexpr auto ASYNC_TIMEOUT = std::chrono::seconds(30);
constexpr size_t MAX_REQUEST = 1024 * 1024;

// One request as the control client sends it.
struct Request {
    // Only op is required. window and tray default to "main", so most requests can leave them out.
    std::string op;
    std::string window { "main" };
    std::string tray { "main" };
    std::string item;
    // Selects by place instead of by id: JSON cannot carry every id's bytes.
    std::optional<MenuPosition> position;
    int64_t dialog { 0 };
    bool accept { false };
    std::string path;
    std::string script;
};

// An absent key leaves the default in place and succeeds. A key of the wrong JSON type fails; the
// integer branch serves int64_t. Example: {"accept":1} gives "accept is a number".
template<typename T>
Result<void> read_field(Json const& request, char const* key, T& into)
{
    auto found = request.find(key);
    if (found == request.end())
        return {};
    bool fits = false;
    if constexpr (std::is_same_v<T, std::string>)
        fits = found->is_string();
    else if constexpr (std::is_same_v<T, bool>)
        fits = found->is_boolean();
    else
        fits = found->is_number_integer();
    if (!fits)
        return fail("{} is a {}", key, found->type_name());
    into = found->get<T>();
    return {};
}

// op is checked separately because read_field accepts an absent key.
Result<Request> read_request(std::string const& line)
{
    auto json = Json::parse(line, nullptr, false);
    if (!json.is_object())
        return fail("not a JSON object");
    if (!json.contains("op"))
        return fail("no op");
    Request request;
    TRY(read_field(json, "op", request.op));
    TRY(read_field(json, "window", request.window));
    TRY(read_field(json, "tray", request.tray));
    TRY(read_field(json, "item", request.item));
    TRY(read_field(json, "dialog", request.dialog));
    TRY(read_field(json, "accept", request.accept));
    TRY(read_field(json, "path", request.path));
    TRY(read_field(json, "script", request.script));
    // Positions must hold only non-negative integers; [1,-1] fails on the -1.
    if (auto position = json.find("position"); position != json.end()) {
        if (!position->is_array())
            return fail("position is a {}", position->type_name());
        // Emplaced before the loop, so an empty array gives an empty position rather than none,
        // and select then goes by position.
        request.position.emplace();
        for (auto const& index : *position) {
            if (!index.is_number_unsigned())
                return fail("position holds a {}", index.type_name());
            request.position->push_back(index.get<size_t>());
        }
    }
    return request;
}

// Runs an operation that finishes later on the main thread, and waits for it.
template<typename T>
Result<T> wait_for(AppCore& app, std::function<void(std::function<void(Result<T>)>)> start)
{
    // The promise is shared with done, so a callback that arrives after the timeout still sets a
    // live promise. Its result is then dropped.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    auto done = [promise](Result<T> result) { promise->set_value(std::move(result)); };
    // start is captured by reference, and this call's own failure is returned before any wait.
    TRY(app.run_on_main([&] { start(done); }));
    // On timeout the operation may still be running; its later result is ignored.
    if (future.wait_for(ASYNC_TIMEOUT) != std::future_status::ready)
        return fail("timed out");
    return future.get();
}

// The pointer is owned by app.windows and is only used on the main thread, inside the same call.
Result<WindowImpl*> window_named(AppCore& app, Request const& request)
{
    auto found = app.windows.find(request.window);
    if (found == app.windows.end())
        return fail("no window labelled {}", request.window);
    return found->second.get();
}

// Dispatches on op. Each synchronous op runs its body on the main thread through on_main, which
// stores the result in answer and returns it. screenshot and eval finish later and go through
// wait_for. An unknown op fails with its name.
Result<Json> perform(AppCore& app, Request const& request)
{
    auto const& op = request.op;
    // Starts as JSON null and is overwritten by the operation; on_main reads it right after
    // run_on_main returns, relying on the operation having run by then.
    Result<Json> answer = Json(nullptr);
    auto on_main = [&](auto operation) -> Result<Json> {
        TRY(app.run_on_main([&] { answer = operation(); }));
        return answer;
    };

    // The model menu as the application last set it, in menu_to_json's form.
    if (op == "tray")
        return on_main([&]() -> Result<Json> {
            auto tray = app.trays.find(request.tray);
            if (tray == app.trays.end())
                return fail("no tray");
            return Json { { "menu", menu_to_json(tray->second->menu) } };
        });
    // When both are given, a position wins over an item id.
    if (op == "select")
        return on_main([&]() -> Result<Json> {
            if (request.position)
                TRY(activate_tray_item_at(app, request.tray, *request.position));
            else
                TRY(activate_tray_item(app, request.tray, request.item));
            return Json(nullptr);
        });
    if (op == "tray_labels")
        return on_main([&]() -> Result<Json> {
            auto tray = app.trays.find(request.tray);
            if (tray == app.trays.end())
                return fail("no tray");
            return tray_labels_json(*tray->second);
        });
    // Which toolkit menu is attached (it stays while only its items change) and its check marks.
    if (op == "tray_widgets")
        return on_main([&]() -> Result<Json> {
            auto tray = app.trays.find(request.tray);
            if (tray == app.trays.end())
                return fail("no tray");
            // The menu pointer is sent as an integer, so a test can compare two answers to see
            // whether the same toolkit menu is still attached.
            return Json { { "menu", uintptr_t(tray->second->gtk_menu) }, { "checks", tray_checks_json(*tray->second) } };
        });
    if (op == "dialogs")
        return on_main([&]() -> Result<Json> { return open_dialogs_json(app); });
    if (op == "answer")
        return on_main([&]() -> Result<Json> {
            TRY(answer_dialog(app, request.dialog, request.accept));
            return Json(nullptr);
        });
    if (op == "close")
        return on_main([&]() -> Result<Json> {
            auto* window = TRY(window_named(app, request));
            // Closes as the window manager's close button would, so the application's close
            // handling runs.
            gtk_window_close(window->window);
            return Json(nullptr);
        });
    if (op == "reopen")
        return on_main([&]() -> Result<Json> {
            // Delivered through the application's run event handler, as a reopen request from the
            // desktop would be.
            RunEvent reopen(RunEvent::Kind::Reopen, std::nullopt);
            app.dispatch_run_event(reopen);
            return Json(nullptr);
        });
    if (op == "visible")
        return on_main([&]() -> Result<Json> {
            auto* window = TRY(window_named(app, request));
            return Json(gtk_widget_get_visible(GTK_WIDGET(window->window)) != FALSE);
        });
    if (op == "url")
        return on_main([&]() -> Result<Json> {
            auto* window = TRY(window_named(app, request));
            char const* uri = webkit_web_view_get_uri(window->view);
            return Json(uri ? uri : "");
        });
    // Counts visible windows of the toplevel type, which leaves out popups such as open menus.
    if (op == "toplevels")
        return on_main([&]() -> Result<Json> {
            GList* toplevels = gtk_window_list_toplevels();
            int visible = 0;
            for (GList* window = toplevels; window; window = window->next) {
                if (gtk_widget_get_visible(GTK_WIDGET(window->data)) && gtk_window_get_window_type(GTK_WINDOW(window->data)) == GTK_WINDOW_TOPLEVEL)
                    ++visible;
            }
            g_list_free(toplevels);
            return Json(visible);
        });
    if (op == "screenshot") {
        auto const& path = request.path;
        // The path is checked before anything is queued on the main thread.
        if (path.empty())
            return fail("screenshot: no path");
        TRY(wait_for<void>(app, [&](std::function<void(Result<void>)> done) {
            // The window is looked up on the main thread. If it is missing, done reports that at
            // once, without a snapshot.
            auto window = window_named(app, request);
            if (!window)
                return done(std::unexpected(window.error()));
            take_snapshot(**window, path, std::move(done));
        }));
        return Json(nullptr);
    }
    if (op == "eval") {
        auto const& script = request.script;
        return wait_for<Json>(app, [&](std::function<void(Result<Json>)> done) {
            auto window = window_named(app, request);
            if (!window)
                return done(std::unexpected(window.error()));
            evaluate_in_page(**window, script, std::move(done));
        });
    }
    return fail("unknown op {}", op);
}

}

// With the variable unset or empty this succeeds with a null control, and nothing listens. The
// callback holds the app only weakly, so the listener does not keep it alive; once it is gone,
// each request is answered with an error. A line that is not a valid request is refused.
Result<std::unique_ptr<TestControl>> start_test_control(std::weak_ptr<AppCore> app)
{
    char const* socket_path = std::getenv(TEST_CONTROL_ENV);
    if (!socket_path || !*socket_path)
        return nullptr;
    std::unique_ptr<TestControl> control(new TestControl());
    auto on_line = [app = std::move(app)](UnixListener::Connection& connection, std::string line) {
        auto request = read_request(line);
        if (!request) {
            connection.refuse(request.error().message());
            return;
        }
        auto strong = app.lock();
        Result<Json> answer = strong ? perform(*strong, *request) : fail("the app is gone");
        // Answers are {"ok":true,"result":…} or {"ok":false,"error":…}. Invalid UTF-8 in a string
        // is replaced while dumping instead of throwing.
        Json response = answer ? Json { { "ok", true }, { "result", *answer } } : Json { { "ok", false }, { "error", answer.error().message() } };
        connection.send(response.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    std::filesystem::path path(socket_path);
    // Its client keeps one connection for a whole test, idle between requests.
    UnixListener::Limits limits { .max_line = MAX_REQUEST, .max_connections = 16, .idle = std::nullopt };
    control->m_listener = TRY(UnixListener::start("test control", path, limits, std::move(on_line)));
    // Logged as a warning each time, so a run with the control path on stands out in the log.
    log::warn("shell", "the test control path is on: {}", path.string());
    return control;
}

TestControl::~TestControl() = default;

}
