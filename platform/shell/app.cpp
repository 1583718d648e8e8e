/*
 * Builds and runs the application core. Builder collects plug-ins, managed state, handlers and a
 * setup step, checks them against the context, then moves them into a shared AppCore, takes the
 * single-instance guard, and initialises GTK and the web context. App::run_return drives gtk_main
 * and posts setup and the Ready event through MainQueue. MainQueue hands work from any thread to
 * the GTK main loop and tells each item's completion callback true when it ran or false when it
 * was dropped at close. AppHandle routes its reads of windows and trays through run_on_main, and
 * exit requests dispatch ExitRequested, then Exit, before gtk_main_quit; App::run may then re-exec
 * the same executable with the launch arguments.
 */
#include <platform/shell/internal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::shell {

namespace {

// Aborts instead of returning an error, so callers such as state_by_type and dialogs need no
// Result path; stderr is flushed first because std::abort does not flush stdio streams.
[[noreturn]] void fatal(std::string const& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Falls back to the raw mangled name on any demangling failure; __cxa_demangle allocates with
// malloc, hence free, which is a no-op on the null it returns when it fails.
std::string demangle(char const* name)
{
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
}

}

// Arguments in /proc/self/cmdline are NUL-terminated, e.g. "app\0--x\0" (size 8): end 3 gives
// "app" and start 4, end 7 gives "--x" and start 8, and the loop stops, so the trailing NUL adds
// no empty argument. An empty argument in the middle is kept as "". An unreadable file gives an
// empty vector.
std::vector<std::string> read_command_line()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        // A final argument without a terminating NUL still runs to the end of the text.
        if (end == std::string::npos)
            end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

namespace {

// App::run relaunches this path on restart; the empty string returned on failure turns the
// relaunch off.
std::string read_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// Runs before anything is built. The authority and the asset table must be set and the identifier
// non-empty, because the guard and data_dir use it. Every injected script other than "global" must
// be one of the four known names, and its owning plug-in must have been added; e.g. injecting
// "updater" without Plugin::updater() fails.
Result<void> check_context(Context const& context, std::vector<Plugin> const& plugins)
{
    if (!context.authority)
        return fail("shell: the context has no access-control authority");
    if (!context.assets)
        return fail("shell: the context has no asset table");
    if (context.config.identifier.empty())
        return fail("shell: the context has no identifier");
    static std::map<std::string_view, Plugin::Kind> const script_owner {
        { "dialog", Plugin::Kind::Dialog },
        { "opener", Plugin::Kind::Opener },
        { "process", Plugin::Kind::Process },
        { "updater", Plugin::Kind::Updater },
    };
    for (auto const& name : context.injected_scripts) {
        if (name == "global")
            continue;
        auto owner = script_owner.find(name);
        if (owner == script_owner.end())
            return fail("shell: no script named {} to inject", name);
        bool added = std::any_of(plugins.begin(), plugins.end(), [&](Plugin const& plugin) { return plugin.kind == owner->second; });
        if (!added)
            return fail("shell: the script {} belongs to a plug-in that was not added", name);
    }
    return {};
}

}

// ---------------------------------------------------------------------------
// MainQueue

bool MainQueue::post(std::function<void()> fn, Done done)
{
    {
        // The closed check and the push share the lock with close(), so an item is either queued
        // before close swaps the deque out, and is then answered false, or refused here.
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_items.push_back({ std::move(fn), std::move(done) });
    }
    // Scheduled outside the lock. Each post adds one idle source, but one drain empties the whole
    // queue, so later sources find it empty and simply remove themselves.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    return true;
}

// Runs on the GTK main loop. Each item is taken under the lock but run outside it, so fn may post
// more items without deadlocking, and this same loop picks them up.
gboolean MainQueue::drain(gpointer self)
{
    auto& queue = *static_cast<MainQueue*>(self);
    for (;;) {
        Item item;
        {
            std::lock_guard lock(queue.m_mutex);
            if (queue.m_items.empty())
                break;
            item = std::move(queue.m_items.front());
            queue.m_items.pop_front();
        }
        item.fn();
        if (item.done)
            item.done(true);
    }
    return G_SOURCE_REMOVE;
}

bool MainQueue::closed()
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void MainQueue::close()
{
    // Items are swapped out under the lock and answered outside it, so done callbacks, such as
    // run_on_main's promise, get false without the mutex held.
    std::deque<Item> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_items);
    }
    for (auto& item : dropped) {
        if (item.done)
            item.done(false);
    }
}

// ---------------------------------------------------------------------------
// AppCore

bool AppCore::has_plugin(Plugin::Kind kind) const
{
    return std::any_of(plugins.begin(), plugins.end(), [&](Plugin const& plugin) { return plugin.kind == kind; });
}

// Inline on the main thread; otherwise posted and waited for. The done callback reports whether fn
// ran, so a caller waiting when the queue closes is released with an error instead of a result.
Result<void> AppCore::run_on_main(std::function<void()> fn)
{
    if (on_main_thread()) {
        fn();
        return {};
    }
    auto ran = std::make_shared<std::promise<bool>>();
    auto future = ran->get_future();
    if (!main_queue.post(std::move(fn), [ran](bool did_run) { ran->set_value(did_run); }))
        return fail("shell: the event loop has ended");
    if (!future.get())
        return fail("shell: the event loop has ended");
    return {};
}

// Always posted, even from the main thread, so the exit is decided on a later loop turn. The weak
// pointer makes the item a no-op once the core is gone, and the loop_running check ignores
// requests arriving after the loop ended. An ExitRequested handler can prevent this exit.
void AppCore::request_exit(std::optional<int> code)
{
    main_queue.post([self = weak_from_this(), code] {
        auto app = self.lock();
        if (!app || !app->loop_running)
            return;
        RunEvent request(RunEvent::Kind::ExitRequested, code);
        app->dispatch_run_event(request);
        if (request.exit_prevented())
            return;
        app->end_loop(code.value_or(0));
    });
}

void AppCore::exit_on_signal(int signal)
{
    if (!loop_running)
        return;
    // Shell convention of 128 plus the signal number, e.g. SIGTERM (15) gives 143. Unlike
    // request_exit, this ends the loop even if the handler prevents the exit.
    int const code = 128 + signal;
    RunEvent request(RunEvent::Kind::ExitRequested, code, signal);
    dispatch_run_event(request);
    end_loop(code);
}

void AppCore::end_loop(int code)
{
    exit_code = code;
    // Cleared before Exit is dispatched, so exit requests posted from the Exit handler find it
    // false and do nothing; gtk_main_quit then makes gtk_main in run_return return.
    loop_running = false;
    RunEvent exit(RunEvent::Kind::Exit, exit_code);
    dispatch_run_event(exit);
    gtk_main_quit();
}

void AppCore::dispatch_run_event(RunEvent& event)
{
    if (on_run_event)
        on_run_event(handle(), event);
}

void AppCore::dispatch_window_event(WindowImpl& window, WindowEvent& event)
{
    // One handle built from the label is passed to every registered handler in registration order.
    WebviewWindow handle_of_window(shared_from_this(), window.label);
    for (auto const& handler : window_event_handlers)
        handler(handle_of_window, event);
}

// ---------------------------------------------------------------------------
// AppHandle

void* AppHandle::state_by_type(std::type_index type) const
{
    // Keyed by the exact type_index given to Builder::manage; an unregistered type aborts with its
    // demangled name instead of returning null.
    auto found = m_app->managed.find(type);
    if (found == m_app->managed.end())
        fatal(fmt::format("state not managed for type {}; use Builder::manage to register it", demangle(type.name())));
    return found->second.get();
}

Result<void> AppHandle::run_on_main_erased(std::function<void()> fn) const
{
    return m_app->run_on_main(std::move(fn));
}

Result<void> AppHandle::emit(std::string_view event, std::string payload_json) const
{
    // The payload is validated once before any window is touched. Every window is attempted, and
    // outcome keeps only the first failure. Capturing by reference works because run_on_main
    // returns only after the lambda has run or been dropped.
    if (!Json::accept(payload_json))
        return fail("shell: emit {}: the payload is not JSON", event);
    Result<void> outcome;
    TRY(m_app->run_on_main([&] {
        for (auto& [label, window] : m_app->windows) {
            auto emitted = emit_to_window(*window, event, payload_json);
            if (!emitted && outcome)
                outcome = emitted;
        }
    }));
    return outcome;
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view event, std::string payload_json) const
{
    if (!Json::accept(payload_json))
        return fail("shell: emit {}: the payload is not JSON", event);
    Result<void> outcome;
    // The lookup and the send happen in the same main-loop turn, so the window cannot vanish
    // between them; an unknown label becomes the returned failure.
    TRY(m_app->run_on_main([&] {
        auto window = m_app->windows.find(label);
        if (window == m_app->windows.end()) {
            outcome = fail("shell: emit {}: no window labelled {}", event, label);
            return;
        }
        outcome = emit_to_window(*window->second, event, payload_json);
    }));
    return outcome;
}

std::optional<WebviewWindow> AppHandle::webview_window(std::string_view label) const
{
    bool exists = false;
    // Only checks that the label exists at call time; the handle is built from the core and the
    // label, not from the window object.
    auto ran = m_app->run_on_main([&] { exists = m_app->windows.contains(label); });
    if (!ran || !exists)
        return std::nullopt;
    return WebviewWindow(m_app, std::string(label));
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const
{
    bool exists = false;
    auto ran = m_app->run_on_main([&] { exists = m_app->trays.contains(id); });
    if (!ran || !exists)
        return std::nullopt;
    return TrayIcon(m_app, std::string(id));
}

void AppHandle::exit(int code) const
{
    m_app->request_exit(code);
}

void AppHandle::restart() const
{
    // Set before the request so that App::run reads it after the loop ends; the exit still passes
    // through ExitRequested.
    m_app->restart_requested = true;
    m_app->request_exit(RESTART_EXIT_CODE);
}

Result<std::filesystem::path> AppHandle::data_dir() const
{
    // The XDG user data directory joined with the configured identifier, which check_context keeps
    // non-empty; the directory is not created here.
    char const* data_home = g_get_user_data_dir();
    if (!data_home || !*data_home)
        return fail("shell: no data directory for this user");
    return std::filesystem::path(data_home) / m_app->context.config.identifier;
}

Dialogs AppHandle::dialogs() const
{
    // Aborts, rather than failing, when Plugin::dialog() was never added to the builder.
    if (!m_app->has_plugin(Plugin::Kind::Dialog))
        fatal("state not managed for the dialog plug-in; add Plugin::dialog() to the builder");
    return Dialogs(m_app);
}

Opener AppHandle::opener() const
{
    if (!m_app->has_plugin(Plugin::Kind::Opener))
        fatal("state not managed for the opener plug-in; add Plugin::opener() to the builder");
    return Opener();
}

PackageInfo const& AppHandle::package_info() const
{
    return m_app->context.package_info;
}

Config const& AppHandle::config() const
{
    return m_app->context.config;
}

// ---------------------------------------------------------------------------
// Plugin

Plugin Plugin::single_instance(SecondInstanceHandler handler)
{
    return Plugin { .kind = Kind::SingleInstance, .on_second_instance = std::move(handler) };
}
Plugin Plugin::opener() { return Plugin { .kind = Kind::Opener, .on_second_instance = {} }; }
Plugin Plugin::updater() { return Plugin { .kind = Kind::Updater, .on_second_instance = {} }; }
Plugin Plugin::dialog() { return Plugin { .kind = Kind::Dialog, .on_second_instance = {} }; }
Plugin Plugin::process() { return Plugin { .kind = Kind::Process, .on_second_instance = {} }; }

// ---------------------------------------------------------------------------
// Builder

struct Builder::Parts {
    std::vector<Plugin> plugins;
    std::map<std::type_index, std::shared_ptr<void>> managed;
    CommandHandler command_handler;
    std::vector<WindowEventHandler> window_event_handlers;
    SetupStep setup;
};

Builder::Builder()
    : m_parts(std::make_unique<Parts>())
{
}

Builder::~Builder() = default;

Builder& Builder::plugin(Plugin plugin)
{
    m_parts->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state)
{
    // Managing the same type twice replaces the earlier state.
    m_parts->managed.insert_or_assign(type, std::move(state));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler)
{
    // Only one command handler is kept, and a later call replaces it, whereas window event
    // handlers accumulate.
    m_parts->command_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler)
{
    m_parts->window_event_handlers.push_back(std::move(handler));
    return *this;
}

Builder& Builder::setup(SetupStep step)
{
    m_parts->setup = std::move(step);
    return *this;
}

// Order matters. The context is checked before anything is created. The single-instance guard is
// taken before gtk_init_check, so a second launch can hand over without a display. The web context
// exists before the app scheme is registered on it. main_thread records the thread that build runs
// on.
Result<App> Builder::build(Context context)
{
    TRY(check_context(context, m_parts->plugins));
    auto app = std::make_shared<AppCore>();
    app->context = std::move(context);
    app->plugins = std::move(m_parts->plugins);
    app->managed = std::move(m_parts->managed);
    app->command_handler = std::move(m_parts->command_handler);
    app->window_event_handlers = std::move(m_parts->window_event_handlers);
    app->setup = std::move(m_parts->setup);
    app->main_thread = std::this_thread::get_id();
    app->launch_arguments = read_command_line();
    app->executable = read_executable();

    // Before the toolkit: a second launch needs no display to hand over.
    for (auto const& plugin : app->plugins) {
        if (plugin.kind != Plugin::Kind::SingleInstance)
            continue;
        // Weak because the guard that holds this callback is owned by the core, so a strong
        // capture would keep the core alive.
        std::weak_ptr<AppCore> weak = app;
        // Taken only by a loop that runs on: a launch answered by an
        // instance on its way out would leave nothing running.
        auto on_second = [weak, handler = plugin.on_second_instance](std::vector<std::string> args, std::string cwd) {
            auto strong = weak.lock();
            if (!strong)
                return false;
            bool taken = false;
            // The launch counts as taken only if the loop is still running when the main thread
            // sees it. A closed queue makes run_on_main fail, and false is returned.
            auto ran = strong->run_on_main([&] {
                if (!strong->loop_running)
                    return;
                taken = true;
                if (handler)
                    handler(strong->handle(), std::move(args), std::move(cwd));
            });
            return ran && taken;
        };
        app->guard = TRY(SingleInstanceGuard::acquire(app->context.config.identifier, std::move(on_second)));
    }

    if (!gtk_init_check(nullptr, nullptr))
        return fail("shell: cannot open the display");
    TRY(make_web_context(*app));
    register_app_scheme(*app);
    serve_dispatch_main_queue();

    app->test_control = TRY(start_test_control(app));
    return App(std::move(app));
}

// ---------------------------------------------------------------------------
// App

App::App(std::shared_ptr<AppCore> app)
    : m_app(std::move(app))
{
}

App::App(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const
{
    return AppHandle(m_app);
}

int App::run_return(RunEventHandler on_run_event)
{
    m_app->on_run_event = std::move(on_run_event);
    auto signals = ExitSignals::watch(m_app);
    if (!signals)
        fatal(signals.error().message());
    m_app->exit_signals = std::move(*signals);
    m_app->loop_running = true;
    // Posted before gtk_main, so setup and Ready run on the first loop turn with loop_running
    // already true. The item captures this, so the App must stay in place while the loop runs; a
    // failed setup aborts.
    m_app->main_queue.post([this] {
        if (m_app->setup) {
            auto set_up = m_app->setup(*this);
            if (!set_up)
                fatal(fmt::format("failed to setup app: {}", set_up.error()));
        }
        RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
        m_app->dispatch_run_event(ready);
    });
    gtk_main();
    // Teardown order: signal watching stops, then the queue closes and releases any waiting
    // run_on_main with an error, then open dialogs, unanswered page calls and tray icons are
    // cleaned up.
    m_app->loop_running = false;
    m_app->exit_signals.reset();
    m_app->main_queue.close();
    dismiss_open_dialogs(*m_app);
    answer_open_calls_at_exit(*m_app);
    remove_tray_icons(*m_app);
    return m_app->exit_code;
}

// Never returns. The guard is released so a relaunched process can take it, and stdio is flushed
// because neither execv nor _Exit flushes it. _Exit skips static destructors and atexit handlers,
// and it also ends the process when execv fails.
void App::run(RunEventHandler on_run_event)
{
    int code = run_return(std::move(on_run_event));
    m_app->test_control.reset();
    if (m_app->guard)
        m_app->guard->release();
    std::fflush(stdout);
    std::fflush(stderr);
    if (m_app->restart_requested && !m_app->executable.empty()) {
        // argv points into launch_arguments, which stays alive until execv replaces the process
        // image.
        std::vector<char*> argv;
        for (auto& argument : m_app->launch_arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(m_app->executable.c_str(), argv.data());
        std::fprintf(stderr, "shell: relaunch %s failed: %s\n", m_app->executable.c_str(), std::strerror(errno));
    }
    std::_Exit(code);
}

}
