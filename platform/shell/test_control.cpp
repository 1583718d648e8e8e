// The test-only control path: one JSON request per line on a Unix socket, one
// JSON answer per line. It stands in for the person at the screen (tray
// clicks, dialog answers, window closes); the application never sees it.

#include <platform/shell/internal.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::shell {

namespace {

constexpr auto ASYNC_TIMEOUT = std::chrono::seconds(30);

Result<void> check_private_directory(std::filesystem::path const& directory)
{
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0)
        return std::unexpected(Error::from_errno(fmt::format("test control: stat {}", directory.string()), errno));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return fail("test control: {} is not a private directory of this user", directory.string());
    return {};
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

Result<WindowImpl*> window_named(AppCore& app, Json const& request)
{
    auto label = request.value("window", std::string("main"));
    auto found = app.windows.find(label);
    if (found == app.windows.end())
        return fail("no window labelled {}", label);
    return found->second.get();
}

Result<Json> perform(AppCore& app, Json const& request)
{
    auto op = request.value("op", std::string());
    Result<Json> answer = Json(nullptr);
    auto on_main = [&](auto operation) -> Result<Json> {
        TRY(app.run_on_main([&] { answer = operation(); }));
        return answer;
    };

    if (op == "tray")
        return on_main([&]() -> Result<Json> {
            auto tray = app.trays.find(request.value("tray", std::string("main")));
            if (tray == app.trays.end())
                return fail("no tray");
            return Json { { "menu", menu_to_json(tray->second->menu) } };
        });
    if (op == "select")
        return on_main([&]() -> Result<Json> {
            TRY(activate_tray_item(app, request.value("tray", std::string("main")), request.value("item", std::string())));
            return Json(nullptr);
        });
    if (op == "dialogs")
        return on_main([&]() -> Result<Json> { return open_dialogs_json(app); });
    if (op == "answer")
        return on_main([&]() -> Result<Json> {
            TRY(answer_dialog(app, request.value("dialog", int64_t(0)), request.value("accept", false)));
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
        auto path = request.value("path", std::string());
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
        auto script = request.value("script", std::string());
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

Result<std::unique_ptr<TestControl>> TestControl::start(std::string const& socket_path, std::weak_ptr<AppCore> app)
{
    std::filesystem::path path(socket_path);
    TRY(check_private_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path()));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(address.sun_path))
        return fail("test control: socket path too long");
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    std::unique_ptr<TestControl> control(new TestControl());
    control->m_app = std::move(app);
    ::unlink(socket_path.c_str());
    control->m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (control->m_listen_fd < 0 || ::bind(control->m_listen_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
        || ::listen(control->m_listen_fd, 4) != 0)
        return std::unexpected(Error::from_errno(fmt::format("test control: listen on {}", socket_path), errno));
    control->m_socket_path = socket_path;
    if (::pipe2(control->m_wake_fd, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno("test control: pipe", errno));
    control->m_thread = std::thread([raw = control.get()] { raw->serve(); });
    return control;
}

std::string TestControl::handle_line(std::string const& line)
{
    auto app = m_app.lock();
    auto request = Json::parse(line, nullptr, false);
    Result<Json> answer = fail("the app is gone");
    if (request.is_discarded() || !request.is_object())
        answer = fail("not a JSON object");
    else if (app)
        answer = perform(*app, request);
    Json response = answer ? Json { { "ok", true }, { "result", *answer } } : Json { { "ok", false }, { "error", answer.error().message() } };
    return response.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void TestControl::serve()
{
    std::vector<pollfd> watched;
    std::map<int, std::string> buffers;
    for (;;) {
        watched.assign({ { .fd = m_listen_fd, .events = POLLIN, .revents = 0 }, { .fd = m_wake_fd[0], .events = POLLIN, .revents = 0 } });
        for (auto const& [fd, buffer] : buffers)
            watched.push_back({ .fd = fd, .events = POLLIN, .revents = 0 });
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents)
            break;
        if (watched[0].revents) {
            int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                buffers.emplace(client, std::string());
        }
        for (size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents)
                continue;
            int fd = watched[i].fd;
            char chunk[65536];
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                ::close(fd);
                buffers.erase(fd);
                continue;
            }
            auto& buffer = buffers[fd];
            buffer.append(chunk, size_t(got));
            for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                auto response = handle_line(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                (void)!::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
            }
        }
    }
    for (auto const& [fd, buffer] : buffers)
        ::close(fd);
}

TestControl::~TestControl()
{
    if (m_thread.joinable()) {
        (void)!::write(m_wake_fd[1], "x", 1);
        m_thread.join();
    }
    if (m_listen_fd >= 0) {
        ::close(m_listen_fd);
        ::unlink(m_socket_path.c_str());
    }
    for (int fd : m_wake_fd) {
        if (fd >= 0)
            ::close(fd);
    }
}

}
