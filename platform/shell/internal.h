#pragma once
// The shell's own state, shared by its source files. Everything toolkit-side
// (windows, trays, dialogs, listeners) is touched on the main thread only;
// other threads reach it through MainQueue.

#include <platform/base/unique_fd.h>
#include <platform/shell/shell.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace platform::shell {

// Work handed to the main thread. Once the loop has ended, queued work is
// dropped and new work refused, so no waiter hangs.
class MainQueue {
public:
    // Runs `fn` on the main thread; false when it was dropped.
    using Done = std::function<void(bool ran)>;
    bool post(std::function<void()> fn, Done done = {});
    void close();
    bool closed();

private:
    static gboolean drain(gpointer self);
    struct Item {
        std::function<void()> fn;
        Done done;
    };
    std::mutex m_mutex;
    std::deque<Item> m_items;
    bool m_closed { false };
};

class ExitSignals;
class SingleInstanceGuard;
class TestControl;
class UnixListener;
struct OpenCalls;

struct AuthorityCache {
    std::string url;
    std::map<std::string, bool, std::less<>> decisions;
};

using EventListeners = std::map<std::string, std::set<int64_t>, std::less<>>;

struct WindowImpl {
    std::string label;
    GtkWindow* window { nullptr };
    WebKitWebView* view { nullptr };
    WebKitUserContentManager* content { nullptr };
    NewWindowHandler on_new_window;
    AuthorityCache authority_cache;
    // The origin of the document the view shows; calls from any other are
    // from a document that has been replaced.
    std::string committed_origin;
    // Document id -> event name -> handler ids; only the shown document's
    // survive a commit.
    std::map<std::string, EventListeners, std::less<>> listeners;
};

struct TrayImpl {
    std::string id;
    void* indicator { nullptr }; // AppIndicator*
    GtkWidget* gtk_menu { nullptr };
    Menu menu;
    MenuEventHandler on_menu_event;
    std::string icon_path;
};

struct OpenDialog {
    int64_t id;
    MessageDialog dialog;
    GtkWidget* widget;
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    Context context;
    std::map<std::type_index, std::shared_ptr<void>> managed;
    std::vector<Plugin> plugins;
    CommandHandler command_handler;
    std::vector<WindowEventHandler> window_event_handlers;
    SetupStep setup;
    RunEventHandler on_run_event;

    std::thread::id main_thread;
    MainQueue main_queue;
    std::atomic<bool> loop_running { false };
    std::atomic<bool> restart_requested { false };
    int exit_code { 0 };
    std::vector<std::string> launch_arguments; // argv, for the relaunch
    std::string executable;

    // Every web view's; it keeps their stored data in the app's own folders.
    std::unique_ptr<WebKitWebContext, GObjectUnref> web_context;
    std::unique_ptr<SingleInstanceGuard> guard;
    std::unique_ptr<TestControl> test_control;
    std::unique_ptr<ExitSignals> exit_signals;

    // Main thread only.
    std::map<std::string, std::unique_ptr<WindowImpl>, std::less<>> windows;
    std::map<std::string, std::unique_ptr<TrayImpl>, std::less<>> trays;
    std::vector<OpenDialog> dialogs;
    int64_t next_dialog_id { 1 };
    std::shared_ptr<OpenCalls> open_calls;

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    bool has_plugin(Plugin::Kind) const;
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Runs `fn` on the main thread and waits; inline on the main thread.
    Result<void> run_on_main(std::function<void()> fn);
    // Posts an exit request to the loop.
    void request_exit(std::optional<int> code);
    // On the main thread: the exit a signal asked for; the handler sees it but cannot prevent it.
    void exit_on_signal(int signal);
    // On the main thread: the exit goes ahead with `code`.
    void end_loop(int code);
    void dispatch_run_event(RunEvent& event);
    void dispatch_window_event(WindowImpl& window, WindowEvent& event);
};

// app_scheme.cpp
void register_app_scheme(AppCore& app);

// window.cpp: the web context, its stored data and cache in private folders
// of the application's own.
Result<void> make_web_context(AppCore& app);

// bridge.cpp
WebKitUserContentManager* make_content_manager(AppCore& app, WindowImpl& window);
// A new document is shown in the window: the old one's listeners are gone with it.
void document_committed(WindowImpl& window);
Result<void> emit_to_window(WindowImpl& window, std::string_view event, std::string const& payload_json);
// Once the loop has ended: every page call still open is rejected with the shell's text.
void answer_open_calls_at_exit(AppCore& app);

// tray.cpp
// Index by index, from the top of the menu into its submenus.
using MenuPosition = std::vector<size_t>;
// The item at `position`; null when there is none.
MenuItem const* menu_item_at(std::vector<MenuItem> const& items, std::span<size_t const> position);

// dialogs.cpp
// Once the loop has ended: every open dialog is answered as dismissed.
void dismiss_open_dialogs(AppCore& app);

// tray.cpp: once the loop has ended, the icon files go.
void remove_tray_icons(AppCore& app);

// single_instance.cpp
class SingleInstanceGuard {
public:
    // A launch's arguments and working directory; false when the instance
    // will not run on to show them (it is quitting).
    using SecondLaunch = std::function<bool(std::vector<std::string>, std::string)>;
    // First instance: the guard, listening. A second launch hands over and
    // ends the process with status 0 inside this call.
    static Result<std::unique_ptr<SingleInstanceGuard>> acquire(std::string const& identifier, SecondLaunch on_second);
    ~SingleInstanceGuard();
    // Releases the lock and the socket now (before a relaunch).
    void release();

private:
    SingleInstanceGuard() = default;
    UniqueFd m_lock_fd;
    std::filesystem::path m_lock_path;
    std::unique_ptr<UnixListener> m_listener;
};

// exit_signals.cpp: while alive, SIGTERM, SIGINT and SIGHUP reach the loop as
// AppCore::exit_on_signal; a second one ends the process at once.
class ExitSignals {
public:
    static Result<std::unique_ptr<ExitSignals>> watch(std::weak_ptr<AppCore> app);
    ~ExitSignals();

private:
    ExitSignals() = default;
    static gboolean on_readable(int fd, GIOCondition, gpointer self);
    UniqueFd m_read;
    UniqueFd m_write;
    std::weak_ptr<AppCore> m_app;
    guint m_source { 0 };
    struct sigaction m_previous[3] {};
};

// This process's arguments, the program name first.
std::vector<std::string> read_command_line();

// The user's runtime directory for the shell's sockets and locks: a private
// folder of this user, made when missing, worked out once a process. Without
// XDG_RUNTIME_DIR it is /tmp/quillane-<uid>, or a folder in the user's cache
// when another user holds that name.
Result<std::filesystem::path> runtime_dir();

// test_control.cpp, or test_control_absent.cpp in builds without it
class TestControl {
public:
    ~TestControl();

private:
    friend Result<std::unique_ptr<TestControl>> start_test_control(std::weak_ptr<AppCore> app);
    TestControl() = default;
    std::unique_ptr<UnixListener> m_listener;
};

// Opens the control path when TEST_CONTROL_ENV names its socket; nullptr when
// it does not, or when the build leaves the control path out.
Result<std::unique_ptr<TestControl>> start_test_control(std::weak_ptr<AppCore> app);

// main_dispatch.cpp: from the first build on, platform::dispatch::main_queue()
// is served by the toolkit's loop.
void serve_dispatch_main_queue();

// Embedded scripts (generated).
std::string_view script_source(std::string_view name);

}
