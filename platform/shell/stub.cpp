// Placeholder bodies so users can link while the GTK implementation lands.
#include <platform/shell/shell.h>

#include <cstdio>
#include <cstdlib>

namespace platform::shell {

namespace {
// Prints which feature was asked for and aborts. It is used where a failure cannot be returned:
// void callbacks, reference returns and run loops. Being noreturn lets the reference-returning
// accessors below end without a return statement.
[[noreturn]] void unavailable(char const* what)
{
    std::fprintf(stderr, "shell: %s is not available yet\n", what);
    std::abort();
}
}

// Empty, so every shared AppState passed around here carries no data. Windows, trays and handles
// built on it have nothing to act on.
struct AppState { };
struct Reply::Pending { };

// Reply keeps its pending pointer, but resolve, resolve_json and reject discard their argument.
// settled reports false even after one of them has been called.
Reply::Reply(std::shared_ptr<Pending> pending) : m_pending(std::move(pending)) { }
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;
void Reply::resolve(Json const&) { }
void Reply::resolve_json(std::string) { }
void Reply::reject(std::string) { }
bool Reply::settled() const { return false; }

Invoke::Invoke(std::string command, Json args, std::string window_label, Reply reply, AppHandle app)
    : command(std::move(command)), args(std::move(args)), window_label(std::move(window_label)), reply(std::move(reply)), m_app(std::move(app)) { }
// Fails as "missing" when args is not an object or lacks the key. Otherwise it returns a pointer
// into this Invoke's own args, valid only while the Invoke lives. Example: args {"a":1} with key
// "b" gives "invalid args `b` for command `x`: missing" for command x.
Result<Json const*> Invoke::arg_json(std::string_view key) const
{
    if (!args.is_object() || !args.contains(key))
        return std::unexpected(argument_error(key, "missing"));
    return &args.at(std::string(key));
}
Error Invoke::argument_error(std::string_view key, std::string_view reason) const
{
    return Error::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Keeps the app and label, so app_handle shares the same AppState. Every window operation fails
// with "unavailable".
WebviewWindow::WebviewWindow(std::shared_ptr<AppState> app, std::string label) : m_app(std::move(app)), m_label(std::move(label)) { }
AppHandle WebviewWindow::app_handle() const { return AppHandle(m_app); }
Result<void> WebviewWindow::show() const { return fail("unavailable"); }
Result<void> WebviewWindow::hide() const { return fail("unavailable"); }
Result<void> WebviewWindow::unminimize() const { return fail("unavailable"); }
Result<void> WebviewWindow::set_focus() const { return fail("unavailable"); }
Result<bool> WebviewWindow::is_visible() const { return fail("unavailable"); }
Result<std::string> WebviewWindow::url() const { return fail("unavailable"); }

// Copies the app pointer out of the handle. Each setter stores its value and returns *this so
// calls can be chained. build fails, so the stored values are never read.
WebviewWindowBuilder::WebviewWindowBuilder(AppHandle const& app, std::string label, std::string url) : m_app(app.m_app), m_label(std::move(label)), m_url(std::move(url)) { }
WebviewWindowBuilder& WebviewWindowBuilder::title(std::string t) { m_title = std::move(t); return *this; }
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(int w, int h) { m_inner_size = { w, h }; return *this; }
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(int w, int h) { m_min_inner_size = { { w, h } }; return *this; }
WebviewWindowBuilder& WebviewWindowBuilder::user_agent(std::string ua) { m_user_agent = std::move(ua); return *this; }
WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(NewWindowHandler h) { m_new_window = std::move(h); return *this; }
Result<WebviewWindow> WebviewWindowBuilder::build() { return fail("unavailable"); }

// Builds a top-level-style item with no children; a plain item is never checked.
MenuItem MenuItem::plain(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator)
{
    return MenuItem { .kind = Kind::Plain, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = false, .accelerator = std::move(accelerator), .items = {} };
}
// A check item takes no accelerator.
MenuItem MenuItem::check(std::string id, std::string text, bool enabled, bool checked)
{
    return MenuItem { .kind = Kind::Check, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = checked, .accelerator = {}, .items = {} };
}
// Separators have an empty id and text and count as enabled.
MenuItem MenuItem::separator() { return MenuItem { .kind = Kind::Separator, .id = {}, .text = {}, .enabled = true, .checked = false, .accelerator = {}, .items = {} }; }
// Menus can be assembled even here: items are kept in append order and appending never fails.
Result<void> Menu::append(MenuItem item) { m_items.push_back(std::move(item)); return {}; }
// Every accelerator string is accepted.
Result<void> check_accelerator(std::string_view) { return {}; }

TrayIcon::TrayIcon(std::shared_ptr<AppState> app, std::string id) : m_app(std::move(app)), m_id(std::move(id)) { }
Result<void> TrayIcon::set_menu(Menu) const { return fail("unavailable"); }
Result<Menu> TrayIcon::menu() const { return fail("unavailable"); }

// show reports through a void callback, so it aborts instead of failing. show_blocking and
// open_url return an error.
void Dialogs::show(MessageDialog, std::function<void(bool)>) const { unavailable("dialogs"); }
Result<bool> Dialogs::show_blocking(MessageDialog) const { return fail("unavailable"); }
Result<void> Opener::open_url(std::string_view) const { return fail("unavailable"); }

Result<void> AppHandle::emit(std::string_view, std::string) const { return fail("unavailable"); }
Result<void> AppHandle::emit_to(std::string_view, std::string_view, std::string) const { return fail("unavailable"); }
// Lookups return an empty optional, so callers see no window or tray with any label.
std::optional<WebviewWindow> AppHandle::webview_window(std::string_view) const { return {}; }
std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view) const { return {}; }
Result<TrayIcon> AppHandle::create_tray(TrayIconOptions) const { return fail("unavailable"); }
// exit and restart cannot report failure, so they abort.
void AppHandle::exit(int) const { unavailable("exit"); }
void AppHandle::restart() const { unavailable("restart"); }
Result<std::filesystem::path> AppHandle::data_dir() const { return fail("unavailable"); }
// The returned Dialogs and Opener fail or abort on use.
Dialogs AppHandle::dialogs() const { return Dialogs(m_app); }
Opener AppHandle::opener() const { return Opener(); }
PackageInfo const& AppHandle::package_info() const { unavailable("package_info"); }
Config const& AppHandle::config() const { unavailable("config"); }
void* AppHandle::state_by_type(std::type_index) const { unavailable("state"); }
Result<void> AppHandle::run_on_main_erased(std::function<void()>) const { return fail("unavailable"); }

// Of these factories, only the single-instance plugin carries a handler; the others leave it
// empty.
Plugin Plugin::single_instance(SecondInstanceHandler h) { return Plugin { .kind = Kind::SingleInstance, .on_second_instance = std::move(h) }; }
Plugin Plugin::opener() { return Plugin { .kind = Kind::Opener, .on_second_instance = {} }; }
Plugin Plugin::updater() { return Plugin { .kind = Kind::Updater, .on_second_instance = {} }; }
Plugin Plugin::dialog() { return Plugin { .kind = Kind::Dialog, .on_second_instance = {} }; }
Plugin Plugin::process() { return Plugin { .kind = Kind::Process, .on_second_instance = {} }; }

App::App(std::shared_ptr<AppState> app) : m_app(std::move(app)) { }
App::App(App&&) noexcept = default;
App::~App() = default;
AppHandle App::handle() const { return AppHandle(m_app); }
// Both run forms abort, so an App built elsewhere can never enter a loop here.
void App::run(RunEventHandler) { unavailable("run"); }
int App::run_return(RunEventHandler) { unavailable("run"); }

// Builder ignores every plugin, handler, setup step and managed state and returns *this for
// chaining. build fails, so no App is made from it.
struct Builder::Parts { };
Builder::Builder() : m_parts(std::make_unique<Parts>()) { }
Builder::~Builder() = default;
Builder& Builder::plugin(Plugin) { return *this; }
Builder& Builder::invoke_handler(CommandHandler) { return *this; }
Builder& Builder::on_window_event(WindowEventHandler) { return *this; }
Builder& Builder::setup(SetupStep) { return *this; }
Builder& Builder::manage_erased(std::type_index, std::shared_ptr<void>) { return *this; }
Result<App> Builder::build(Context) { return fail("shell: not available yet"); }

}
