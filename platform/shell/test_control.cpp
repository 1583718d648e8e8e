// The test-only control path: one JSON request per line on a Unix socket, one
// JSON answer per line. It stands in for the person at the screen (tray
// clicks, dialog answers, window closes); the application never sees it.
// Built only with QUILLANE_SHELL_TEST_CONTROL, never into a release.

#include <platform/shell/internal.h>
#include <platform/shell/unix_listener.h>

#include <platform/log/log.h>

#include <chrono>

namespace platform::shell {

namespace {

constexpr auto ASYNC_TIMEOUT = std::chrono::seconds(30);
constexpr size_t MAX_REQUEST = 1024 * 1024;

// One request as the control client sends it.
struct Request {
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
    if (auto position = json.find("position"); position != json.end()) {
        if (!position->is_array())
            return fail("position is a {}", position->type_name());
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
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    auto done = [promise](Result<T> result) { promise->set_value(std::move(result)); };
    TRY(app.run_on_main([&] { start(done); }));
    if (future.wait_for(ASYNC_TIMEOUT) != std::future_status::ready)
        return fail("timed out");
    return future.get();
}

Result<WindowImpl*> window_named(AppCore& app, Request const& request)
{
    auto found = app.windows.find(request.window);
    if (found == app.windows.end())
        return fail("no window labelled {}", request.window);
    return found->second.get();
}

Result<Json> perform(AppCore& app, Request const& request)
{
    auto const& op = request.op;
    Result<Json> answer = Json(nullptr);
    auto on_main = [&](auto operation) -> Result<Json> {
        TRY(app.run_on_main([&] { answer = operation(); }));
        return answer;
    };

    if (op == "tray")
        return on_main([&]() -> Result<Json> {
            auto tray = app.trays.find(request.tray);
            if (tray == app.trays.end())
                return fail("no tray");
            return Json { { "menu", menu_to_json(tray->second->menu) } };
        });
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
            gtk_window_close(window->window);
            return Json(nullptr);
        });
    if (op == "reopen")
        return on_main([&]() -> Result<Json> {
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
        if (path.empty())
            return fail("screenshot: no path");
        TRY(wait_for<void>(app, [&](std::function<void(Result<void>)> done) {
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
        Json response = answer ? Json { { "ok", true }, { "result", *answer } } : Json { { "ok", false }, { "error", answer.error().message() } };
        connection.send(response.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    std::filesystem::path path(socket_path);
    // Its client keeps one connection for a whole test, idle between requests.
    UnixListener::Limits limits { .max_line = MAX_REQUEST, .max_connections = 16, .idle = std::nullopt };
    control->m_listener = TRY(UnixListener::start("test control", path, limits, std::move(on_line)));
    log::warn("shell", "the test control path is on: {}", path.string());
    return control;
}

TestControl::~TestControl() = default;

}
