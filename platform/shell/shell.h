#pragma once
// The desktop web-view application shell: one event loop on the main thread, a
// window with a web view, page commands behind the access-control authority,
// events to pages, managed state, a tray icon with a menu, message dialogs, a
// single-instance guard, an opener, exit requests and restart.
//
// Threads: `App::run` owns the main thread. Everything reached through an
// `AppHandle` (and the window and tray handles it gives out) may be called from
// any thread; work that needs the toolkit is carried to the main thread and the
// caller waits for it. Handlers given to the builder run on the main thread,
// except the single-instance callback (the guard's listener thread). Once an
// app is built, its loop also serves platform::dispatch::main_queue(), so
// work posted there (activation outcomes) runs on the main thread.

#include <platform/acl/acl.h>
#include <platform/base/error.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::shell {

using Json = nlohmann::json;

// Names a socket path; when set, the shell opens its test-only control path
// there (see tests/support/shell_control.h). The socket's directory must belong
// to this user and be closed to everyone else, or the path stays off.
inline constexpr char const* TEST_CONTROL_ENV = "QUILLANE_SHELL_TEST_CONTROL";

// The exit code of the exit request that `AppHandle::restart` posts.
inline constexpr int RESTART_EXIT_CODE = 0x5245;

class App;
class AppHandle;
struct AppCore;

// ---------------------------------------------------------------------------
// What the shell is built from: the application context in the shell's terms.

struct PackageInfo {
    std::string name;
    std::string version; // semantic-version text ("1.1.0")
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Config {
    std::string product_name;
    std::string identifier; // keys the data directory and the single-instance guard
    std::string version;
    // Settings by plug-in name, as the context holds them.
    std::map<std::string, Json> plugins;
};

// RGBA, 4 bytes per pixel, row after row; the bytes must outlive the app.
struct Icon {
    std::span<unsigned char const> rgba;
    uint32_t width { 0 };
    uint32_t height { 0 };
};

struct Context {
    Config config;
    PackageInfo package_info;
    // The app's own origin: decompressed content by path ("/index.html"); an
    // error for a path that is not an asset.
    std::function<Result<std::string>(std::string_view path)> assets;
    Icon default_window_icon;
    std::shared_ptr<acl::RuntimeAuthority const> authority;
    // Names of the scripts injected into every page, in order: "global" (the
    // shell's own object), then plug-in names ("dialog", "opener", ...).
    std::vector<std::string> injected_scripts;
};

class Dialogs;
class Opener;
class TrayIcon;
class WebviewWindow;
struct TrayIconOptions;

// ---------------------------------------------------------------------------
// The application handle.

class AppHandle {
public:
    // Managed state registered with Builder::manage; fatal (with the type's
    // name) for a type never registered.
    template<typename T>
    T& state() const
    {
        return *static_cast<T*>(state_by_type(typeid(T)));
    }

    // Emits `event` with a compact JSON payload to every listening page.
    Result<void> emit(std::string_view event, std::string payload_json) const;
    // The same, to the pages in the window labelled `label` only.
    Result<void> emit_to(std::string_view label, std::string_view event, std::string payload_json) const;

    std::optional<WebviewWindow> webview_window(std::string_view label) const;
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;
    // Builds the tray icon, on the main thread; an error for an icon that does not
    // decode or an id in use.
    Result<TrayIcon> create_tray(TrayIconOptions options) const;

    // Requests an exit with `code`; it passes through the run-event handler,
    // which may cancel it. Returns at once.
    void exit(int code) const;
    // Marks the process for relaunch and requests an exit with RESTART_EXIT_CODE;
    // returns at once. Once the loop has ended the executable starts again.
    void restart() const;

    // Runs `fn` on the main thread; from another thread, waits for its result.
    // An error when the loop has ended.
    template<typename F>
    auto run_on_main(F&& fn) const -> Result<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            return run_on_main_erased(std::function<void()>(std::forward<F>(fn)));
        } else {
            std::optional<R> result;
            TRY(run_on_main_erased([&] { result.emplace(fn()); }));
            return std::move(*result);
        }
    }

    // The per-user data directory: XDG data home joined with the identifier.
    // Not created here.
    Result<std::filesystem::path> data_dir() const;

    // Plug-ins: fatal when the plug-in was not added to the builder.
    Dialogs dialogs() const;
    Opener opener() const;

    PackageInfo const& package_info() const;
    Config const& config() const;

    explicit AppHandle(std::shared_ptr<AppCore> app)
        : m_app(std::move(app))
    {
    }

private:
    friend class WebviewWindowBuilder;
    void* state_by_type(std::type_index type) const;
    Result<void> run_on_main_erased(std::function<void()> fn) const;
    std::shared_ptr<AppCore> m_app;
};

// ---------------------------------------------------------------------------
// Page commands.

// The one answer to one page call. Move-only; settles at most once, from any
// thread (the page receives it on the main thread). Dropped unsettled, it
// rejects the call with the shell's text, so a call is never left pending; a
// call still open when the loop ends is rejected with the shell's text then.
class Reply {
public:
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    ~Reply();

    // The call resolves with this JSON value.
    void resolve(Json const& value);
    // The call resolves with the value of this JSON text, passed through unchanged.
    void resolve_json(std::string json_text);
    // The call rejects; `error` reaches the page as the rejection's message.
    void reject(std::string error);

    bool settled() const;

private:
    friend struct ReplyAccess;
    struct Pending;
    explicit Reply(std::shared_ptr<Pending>);
    std::shared_ptr<Pending> m_pending;
};

// One page call as the command handler receives it, on the main thread.
class Invoke {
public:
    std::string command;
    Json args; // the page's argument object ({} when it passed none)
    std::string window_label;
    Reply reply;

    AppHandle const& app() const { return m_app; }

    // Argument `key` of `args`, converted with nlohmann's `get<T>`; a missing
    // key or a value of another type gives the shell's argument error. An
    // integer type takes only integers in its range: a fraction or a number
    // out of range is an argument error too, never rounded or wrapped.
    template<typename T>
    Result<T> arg(std::string_view key) const
    {
        auto const* value = TRY(arg_json(key));
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if (value->is_number_unsigned() && std::in_range<T>(value->template get<uint64_t>()))
                return T(value->template get<uint64_t>());
            if (value->is_number_integer() && !value->is_number_unsigned() && std::in_range<T>(value->template get<int64_t>()))
                return T(value->template get<int64_t>());
            if (value->is_number())
                return std::unexpected(integer_error(key, *value, std::to_string(std::numeric_limits<T>::min()), std::to_string(std::numeric_limits<T>::max())));
        }
        try {
            return value->template get<T>();
        } catch (nlohmann::json::exception const& error) {
            return std::unexpected(argument_error(key, reader_text(error)));
        }
    }

    // The raw value of argument `key`; the shell's argument error when missing.
    Result<Json const*> arg_json(std::string_view key) const;

    // The shell's argument error: "invalid args `<key>` for command `<command>`: <reason>".
    Error argument_error(std::string_view key, std::string_view reason) const;
    // The argument error for a number that is no integer from `lowest` to `highest`.
    Error integer_error(std::string_view key, Json const& value, std::string_view lowest, std::string_view highest) const;
    // A JSON reader's message without its "[json.exception...] " tag.
    static std::string_view reader_text(nlohmann::json::exception const& error);

    Invoke(std::string command, Json args, std::string window_label, Reply reply, AppHandle app);

private:
    AppHandle m_app;
};

// Returns whether it handled the call. Not handled: the shell rejects the call
// as an unknown command. Handled: the handler replied, or moved `call.reply`
// (or the whole call) into a task that answers later; a reply dropped
// unanswered rejects the call.
using CommandHandler = std::function<bool(Invoke&& call)>;

// ---------------------------------------------------------------------------
// Windows.

struct NewWindowRequest {
    std::string url;
    std::optional<std::string> frame_name; // the link's target or window.open's name
};

// Refusing is the only answer: the shell never opens a second window for a page.
enum class NewWindowAnswer { Deny };
using NewWindowHandler = std::function<NewWindowAnswer(NewWindowRequest const&)>;

class WebviewWindow {
public:
    std::string const& label() const { return m_label; }
    AppHandle app_handle() const;

    Result<void> show() const;
    Result<void> hide() const;
    Result<void> unminimize() const;
    Result<void> set_focus() const;
    Result<bool> is_visible() const;
    // The web view's current address.
    Result<std::string> url() const;

    WebviewWindow(std::shared_ptr<AppCore> app, std::string label);

private:
    std::shared_ptr<AppCore> m_app;
    std::string m_label;
};

class WebviewWindowBuilder {
public:
    // A window showing an external address (http, https or the app's own origin).
    WebviewWindowBuilder(AppHandle const& app, std::string label, std::string url);

    WebviewWindowBuilder& title(std::string);
    // Logical pixels.
    WebviewWindowBuilder& inner_size(int width, int height);
    WebviewWindowBuilder& min_inner_size(int width, int height);
    WebviewWindowBuilder& user_agent(std::string);
    WebviewWindowBuilder& on_new_window(NewWindowHandler);

    // Builds and shows the window; an error for a label in use or an address
    // that does not parse.
    Result<WebviewWindow> build();

private:
    std::shared_ptr<AppCore> m_app;
    std::string m_label;
    std::string m_url;
    std::string m_title;
    std::pair<int, int> m_inner_size { 800, 600 };
    std::optional<std::pair<int, int>> m_min_inner_size;
    std::optional<std::string> m_user_agent;
    NewWindowHandler m_new_window;
};

struct WindowEvent {
    enum class Kind {
        CloseRequested, // cancellable with prevent_close()
        Destroyed,
    };
    Kind kind;

    explicit WindowEvent(Kind kind)
        : kind(kind)
    {
    }

    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

private:
    bool m_close_prevented { false };
};

using WindowEventHandler = std::function<void(WebviewWindow const& window, WindowEvent& event)>;

// ---------------------------------------------------------------------------
// Run events, on the main thread.

// SIGTERM, SIGINT and SIGHUP become an ExitRequested that carries the signal
// and cannot be prevented; the process then exits with 128 + the signal. A
// second signal while that exit runs ends the process at once.
struct RunEvent {
    enum class Kind {
        Ready,         // after the setup step
        ExitRequested, // cancellable with prevent_exit(), unless a signal asked
        Exit,          // the loop is about to end
        Reopen,        // the user opened the running application again
    };
    Kind kind;
    // ExitRequested: the requested code; none when the last window went away.
    std::optional<int> code;
    // ExitRequested: the signal that asked for the exit.
    std::optional<int> signal;

    explicit RunEvent(Kind kind, std::optional<int> code = std::nullopt, std::optional<int> signal = std::nullopt)
        : kind(kind)
        , code(code)
        , signal(signal)
    {
    }

    void prevent_exit() { m_exit_prevented = true; }
    bool exit_prevented() const { return m_exit_prevented; }

private:
    bool m_exit_prevented { false };
};

using RunEventHandler = std::function<void(AppHandle const& app, RunEvent& event)>;

// ---------------------------------------------------------------------------
// Tray.

struct MenuItem {
    enum class Kind { Plain, Check, Submenu, Separator };
    Kind kind { Kind::Plain };
    std::string id;
    std::string text;
    bool enabled { true };
    bool checked { false };
    // "CmdOrCtrl+Q" style: modifiers (CmdOrCtrl, Ctrl, Shift, Alt, Super) and one key, joined by "+".
    std::optional<std::string> accelerator;
    std::vector<MenuItem> items; // Submenu only

    static MenuItem plain(std::string id, std::string text, bool enabled = true, std::optional<std::string> accelerator = {});
    static MenuItem check(std::string id, std::string text, bool enabled, bool checked);
    static MenuItem submenu(std::string id, std::string text, bool enabled, std::vector<MenuItem> items);
    static MenuItem separator();

    bool operator==(MenuItem const&) const = default;
};

// A menu model; the toolkit's menu is built from it on the main thread when a
// tray takes it.
class Menu {
public:
    // Appends a copy of `item` (a submenu with its items); an error for an
    // accelerator that does not parse or a submenu item without a model.
    Result<void> append(MenuItem item);
    std::vector<MenuItem> const& items() const { return m_items; }

    bool operator==(Menu const&) const = default;

private:
    std::vector<MenuItem> m_items;
};

// Parses an accelerator ("CmdOrCtrl+Q"); the error names what did not parse.
Result<void> check_accelerator(std::string_view accelerator);

struct MenuEvent {
    std::string id;
};

using MenuEventHandler = std::function<void(AppHandle const& app, MenuEvent const& event)>;

struct TrayIconOptions {
    std::string id;
    std::string tooltip;
    std::span<unsigned char const> png_icon; // must outlive the call
    bool icon_as_template { false };
    bool menu_on_left_click { true };
    Menu menu;
    MenuEventHandler on_menu_event;
};

class TrayIcon {
public:
    std::string const& id() const { return m_id; }
    // Replaces the whole menu, on the main thread; the caller waits.
    Result<void> set_menu(Menu menu) const;
    // The menu model in place.
    Result<Menu> menu() const;

    TrayIcon(std::shared_ptr<AppCore> app, std::string id);

private:
    std::shared_ptr<AppCore> m_app;
    std::string m_id;
};

// ---------------------------------------------------------------------------
// Dialogs.

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    Kind kind { Kind::Info };
    std::string title;
    std::string message;
    // None: one default confirm button ("OK"). Otherwise two buttons, accept then cancel.
    std::optional<std::pair<std::string, std::string>> buttons;
};

class Dialogs {
public:
    // Shows the dialog and returns at once; `on_answer` gets true for the
    // accept (or single) button, false for cancel or any other dismissal. It
    // runs on the main thread; once the loop has ended, it gets false at once.
    void show(MessageDialog dialog, std::function<void(bool accepted)> on_answer = {}) const;
    // Shows the dialog and waits for the answer; an error on the main thread.
    Result<bool> show_blocking(MessageDialog dialog) const;

    explicit Dialogs(std::shared_ptr<AppCore> app)
        : m_app(std::move(app))
    {
    }

private:
    std::shared_ptr<AppCore> m_app;
};

class Opener {
public:
    // Hands `url` to the system's default handler and returns once handed
    // over, never waiting for the handler itself; an error when the hand-over
    // cannot start. How the handler ends is not reported.
    Result<void> open_url(std::string_view url) const;
};

// ---------------------------------------------------------------------------
// Build and run.

// The second launch's arguments (without the program name) and working
// directory; on the main thread, while the loop runs.
using SecondInstanceHandler = std::function<void(AppHandle const& app, std::vector<std::string> args, std::string cwd)>;

struct Plugin {
    enum class Kind { SingleInstance, Opener, Updater, Dialog, Process };
    Kind kind;
    SecondInstanceHandler on_second_instance; // SingleInstance only

    static Plugin single_instance(SecondInstanceHandler);
    static Plugin opener();
    static Plugin updater();
    static Plugin dialog();
    static Plugin process();
};

using SetupStep = std::function<Result<void>(App& app)>;

class App {
public:
    App(App&&) noexcept;
    ~App();

    AppHandle handle() const;

    // Runs the event loop on the calling (main) thread until the app exits,
    // then ends the process with the exit code (relaunching first when a
    // restart was requested). Never returns.
    [[noreturn]] void run(RunEventHandler on_run_event);

    // Like run, but returns the exit code instead of ending the process (and
    // relaunches nothing).
    int run_return(RunEventHandler on_run_event);

private:
    friend class Builder;
    explicit App(std::shared_ptr<AppCore>);
    std::shared_ptr<AppCore> m_app;
};

class Builder {
public:
    Builder();
    ~Builder();

    Builder& plugin(Plugin);
    template<typename T>
    Builder& manage(std::shared_ptr<T> state)
    {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    Builder& invoke_handler(CommandHandler);
    Builder& on_window_event(WindowEventHandler);
    Builder& setup(SetupStep);

    // Initialises the toolkit, takes the single-instance lock (a second
    // launch hands over and exits 0 here), registers the app's origin and
    // readies the bridge. An error for a context the shell cannot serve.
    Result<App> build(Context context);

private:
    Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}
