/*
 * Creates GTK toplevel windows that each hold a WebKit web view, and sets up the one web context
 * they share, with its data and cache in private per-user folders. Each window is owned by
 * AppCore::windows under its label. Every signal handler gets a heap WindowSignals with a weak app
 * pointer and the label, and looks the window up again on each signal, so a handler that fires
 * after the app or window has gone does nothing. WebviewWindow calls and the builder do their GTK
 * work inside run_on_main, and a missing window or an ended loop comes back as an error.
 * Destroying the last window asks the app to exit.
 */
#include <platform/shell/internal.h>

#include <platform/base/private_directory.h>
#include <platform/log/log.h>

namespace platform::shell {

namespace {

// Per-connection data for a signal handler; it holds only a weak reference and the label, so
// connected handlers never keep the app alive.
struct WindowSignals {
    std::weak_ptr<AppCore> app;
    std::string label;

    std::shared_ptr<AppCore> lock_app() const { return app.lock(); }
    // Returns null once the app has gone or the label is no longer in the map, so every handler
    // must check the result before using it.
    WindowImpl* window() const
    {
        auto strong = app.lock();
        if (!strong)
            return nullptr;
        auto found = strong->windows.find(label);
        return found == strong->windows.end() ? nullptr : found->second.get();
    }
};

// Every new window the page asks for goes to the handler; none is ever opened.
void ask_new_window_handler(WindowSignals const& signals, WebKitNavigationAction* action)
{
    // A missing window or an unset handler drops the request, and the page then gets no new
    // window.
    auto* window = signals.window();
    if (!window || !window->on_new_window)
        return;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    char const* uri = webkit_uri_request_get_uri(request);
    // A null URI becomes an empty string and a null frame name becomes nullopt, so the handler
    // never sees null pointers.
    char const* frame_name = webkit_navigation_action_get_frame_name(action);
    (void)window->on_new_window(NewWindowRequest {
        .url = uri ? uri : "",
        .frame_name = frame_name ? std::optional<std::string>(frame_name) : std::nullopt,
    });
}

// Returning null tells WebKit that no web view was created for the request.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    ask_new_window_handler(*static_cast<WindowSignals*>(data), action);
    return nullptr;
}

// Only new-window decisions are handled; FALSE for every other type leaves WebKit's default
// decision in place.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    // Ignored here, a link with a target never reaches `create` as well.
    webkit_policy_decision_ignore(decision);
    ask_new_window_handler(*static_cast<WindowSignals*>(data),
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    // TRUE marks the decision as handled, since it was already ignored above.
    return TRUE;
}

// Only WEBKIT_LOAD_COMMITTED reaches document_committed; the started, redirected and finished
// events are dropped.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    if (auto* window = static_cast<WindowSignals*>(data)->window())
        document_committed(*window);
}

// Listeners can veto closing: the request is dispatched to the app, and a TRUE return (close
// prevented) stops GTK from destroying the window. With no app or window, FALSE lets the default
// close go ahead.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto const& signals = *static_cast<WindowSignals*>(data);
    auto app = signals.lock_app();
    auto* window = signals.window();
    if (!app || !window)
        return FALSE;
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    app->dispatch_window_event(*window, event);
    return event.close_prevented();
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto const& signals = *static_cast<WindowSignals*>(data);
    auto app = signals.lock_app();
    auto* window = signals.window();
    if (!app || !window)
        return;
    // Destroyed is dispatched before the extract below, while the map still owns the WindowImpl
    // the event refers to.
    WindowEvent event(WindowEvent::Kind::Destroyed);
    app->dispatch_window_event(*window, event);
    // The extract moves ownership into `owned`, which frees the WindowImpl when this function
    // returns; from then on a new window may use the same label.
    auto owned = std::move(app->windows.extract(signals.label).mapped());
    // Closing the last window ends the app without an exit code (nullopt).
    if (app->windows.empty())
        app->request_exit(std::nullopt);
}

// Destroy notifier for g_signal_connect_data; each connection owns its own WindowSignals and frees
// it when it is disconnected or its instance is finalized.
void free_signals(gpointer data, GClosure*)
{
    delete static_cast<WindowSignals*>(data);
}

// Each call allocates a separate WindowSignals, so a window with five connected signals holds five
// copies of the weak pointer and label.
template<typename Callback>
void connect(gpointer instance, char const* signal, Callback callback, std::shared_ptr<AppCore> const& app, std::string const& label)
{
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new WindowSignals { app, label }, free_signals, GConnectFlags(0));
}

// Skips an icon with a zero side or with fewer than width*height*4 bytes; a 16x16 icon, for
// example, needs at least 1024 bytes. The product is computed in size_t.
void set_window_icon(GtkWindow* window, Icon const& icon)
{
    if (icon.rgba.size() < size_t(icon.width) * icon.height * 4 || icon.width == 0 || icon.height == 0)
        return;
    // The pixbuf wraps the icon's bytes without copying them and has no destroy function: 8-bit
    // RGBA with alpha, and a row stride of width*4 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    // gtk_window_set_icon takes its own reference, so dropping this one leaves the window's icon
    // in place.
    g_object_unref(pixbuf);
}

// Only called from inside run_on_main, like every other access to the window map in this file.
Result<WindowImpl*> find_window(AppCore& app, std::string_view label)
{
    auto found = app.windows.find(label);
    if (found == app.windows.end())
        return fail("shell: no window labelled {}", label);
    return found->second.get();
}

// Runs `operation` on the main thread against the labelled window and brings its Result back. The
// result starts as the "event loop has ended" error, which is what returns if the lambda never
// assigns it. A missing window copies find_window's error, and a failing run_on_main returns its
// own error.
template<typename Operation>
auto on_window(std::shared_ptr<AppCore> const& app, std::string const& label, Operation operation) -> std::invoke_result_t<Operation, WindowImpl&>
{
    std::invoke_result_t<Operation, WindowImpl&> result = fail("shell: the event loop has ended");
    auto ran = app->run_on_main([&] {
        auto window = find_window(*app, label);
        if (!window) {
            result = std::unexpected(window.error());
            return;
        }
        result = operation(**window);
    });
    if (!ran)
        return std::unexpected(ran.error());
    return result;
}

}

// ---------------------------------------------------------------------------
// The web context

namespace {

// `<base>/<identifier>/webview`; the folders from the identifier's on are
// private, closed to others if an earlier version left them open. The engine
// writes its files with the process's umask, so these folders are what keeps
// them from other users.
Result<std::filesystem::path> private_web_folder(char const* base, std::string const& identifier)
{
    // A null or empty base leaves no folder to use, so this fails.
    if (!base || !*base)
        return fail("no folder for this user");
    std::filesystem::path const home(base);
    // The identifier folder may need its parents created, but the webview folder is made directly
    // inside it. Both are tightened if they already exist.
    TRY(make_private_directory(home / identifier, { .parents = true, .tighten = true }));
    TRY(make_private_directory(home / identifier / "webview", { .parents = false, .tighten = true }));
    return home / identifier / "webview";
}

// Before the shell had folders of its own the engine kept the page's data in
// `<base>/<program>`, open to others; whatever is still there is closed too.
void close_older_web_folder(char const* base)
{
    char const* program = g_get_prgname();
    if (!base || !*base || !program || !*program)
        return;
    auto const older = std::filesystem::path(base) / program;
    std::error_code ignored;
    // symlink_status does not follow a symbolic link, so only a real directory is tightened; a
    // status error counts as not a directory.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(older, ignored)))
        return;
    // A failure here only logs a warning: the new folders are already in place, and startup
    // continues.
    if (auto closed = make_private_directory(older, { .parents = false, .tighten = true }); !closed)
        log::warn("shell", "the page's data of an earlier version stays as it was: {}", closed.error());
}

}

// Fails before any context exists if either private folder cannot be made. Every view created by
// build uses the context stored here.
Result<void> make_web_context(AppCore& app)
{
    auto const& identifier = app.context.config.identifier;
    auto data = private_web_folder(g_get_user_data_dir(), identifier);
    if (!data)
        return fail("shell: the web view's data folder: {}", data.error());
    auto cache = private_web_folder(g_get_user_cache_dir(), identifier);
    if (!cache)
        return fail("shell: the web view's cache folder: {}", cache.error());
    close_older_web_folder(g_get_user_data_dir());
    close_older_web_folder(g_get_user_cache_dir());
    // The folders are passed as construction properties; the context keeps its own reference to
    // the manager, so the local one is dropped after.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr);
    app.web_context.reset(webkit_web_context_new_with_website_data_manager(manager));
    g_object_unref(manager);
    return {};
}

// ---------------------------------------------------------------------------
// WebviewWindow

WebviewWindow::WebviewWindow(std::shared_ptr<AppCore> app, std::string label)
    : m_app(std::move(app))
    , m_label(std::move(label))
{
}

AppHandle WebviewWindow::app_handle() const
{
    return AppHandle(m_app);
}

// This and the calls below run their single GTK call on the main thread through on_window, and
// fail if the window has been destroyed or the loop has ended.
Result<void> WebviewWindow::show() const
{
    return on_window(m_app, m_label, [](WindowImpl& window) -> Result<void> {
        gtk_widget_show(GTK_WIDGET(window.window));
        return {};
    });
}

Result<void> WebviewWindow::hide() const
{
    return on_window(m_app, m_label, [](WindowImpl& window) -> Result<void> {
        gtk_widget_hide(GTK_WIDGET(window.window));
        return {};
    });
}

Result<void> WebviewWindow::unminimize() const
{
    return on_window(m_app, m_label, [](WindowImpl& window) -> Result<void> {
        gtk_window_deiconify(window.window);
        return {};
    });
}

Result<void> WebviewWindow::set_focus() const
{
    return on_window(m_app, m_label, [](WindowImpl& window) -> Result<void> {
        // gtk_window_present also shows a hidden window before raising and focusing it.
        gtk_window_present(window.window);
        return {};
    });
}

Result<bool> WebviewWindow::is_visible() const
{
    return on_window(m_app, m_label, [](WindowImpl& window) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(window.window)) != FALSE; });
}

Result<std::string> WebviewWindow::url() const
{
    return on_window(m_app, m_label, [](WindowImpl& window) -> Result<std::string> {
        char const* uri = webkit_web_view_get_uri(window.view);
        // Before any load the view has no URI, and this returns an empty string.
        return std::string(uri ? uri : "");
    });
}

// ---------------------------------------------------------------------------
// WebviewWindowBuilder

WebviewWindowBuilder::WebviewWindowBuilder(AppHandle const& app, std::string label, std::string url)
    : m_app(app.m_app)
    , m_label(std::move(label))
    , m_url(std::move(url))
{
}

WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title)
{
    m_title = std::move(title);
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::inner_size(int width, int height)
{
    m_inner_size = { width, height };
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(int width, int height)
{
    // The double braces construct an engaged optional pair; build applies a minimum size only when
    // this was called.
    m_min_inner_size = { { width, height } };
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::user_agent(std::string user_agent)
{
    m_user_agent = std::move(user_agent);
    return *this;
}

WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(NewWindowHandler handler)
{
    m_new_window = std::move(handler);
    return *this;
}

Result<WebviewWindow> WebviewWindowBuilder::build()
{
    if (!g_uri_is_valid(m_url.c_str(), G_URI_FLAGS_NONE, nullptr))
        return fail("shell: window {}: {} is not an absolute URL", m_label, m_url);
    Result<void> built;
    TRY(m_app->run_on_main([&] {
        // A duplicate label is an error, and nothing is created or changed.
        if (m_app->windows.contains(m_label)) {
            built = fail("shell: a window labelled {} exists already", m_label);
            return;
        }
        auto impl = std::make_unique<WindowImpl>();
        auto& window = *impl;
        window.label = m_label;
        window.on_new_window = m_new_window;
        // The window enters the map before its widgets exist, so signals emitted during the rest
        // of the setup already find it by label.
        m_app->windows.emplace(m_label, std::move(impl));

        window.content = make_content_manager(*m_app, window);
        WebKitSettings* settings = webkit_settings_new();
        // Scripts cannot open windows without a user gesture; the requests that do happen go
        // through create and decide-policy to the handler.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Every commit forgets the listeners, also a document restored from the
        // back/forward cache, whose script still thinks it listens. Without
        // the cache, going back loads the page afresh and it listens again.
        webkit_settings_set_enable_page_cache(settings, FALSE);
        if (m_user_agent)
            webkit_settings_set_user_agent(settings, m_user_agent->c_str());
        window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_app->web_context.get(),
            "user-content-manager", window.content, "settings", settings, nullptr));
        g_object_unref(settings);
        // Dropping this reference leaves the view as the only owner of the content manager.
        g_object_unref(window.content); // the view holds it
        connect(window.view, "create", on_create, m_app, m_label);
        connect(window.view, "decide-policy", on_decide_policy, m_app, m_label);
        connect(window.view, "load-changed", on_load_changed, m_app, m_label);

        window.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window.window, m_title.c_str());
        gtk_window_set_default_size(window.window, m_inner_size.first, m_inner_size.second);
        if (m_min_inner_size) {
            GdkGeometry geometry {};
            geometry.min_width = m_min_inner_size->first;
            geometry.min_height = m_min_inner_size->second;
            gtk_window_set_geometry_hints(window.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        set_window_icon(window.window, m_app->context.default_window_icon);
        gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
        connect(window.window, "delete-event", on_delete_event, m_app, m_label);
        connect(window.window, "destroy", on_destroy, m_app, m_label);
        // The load starts after load-changed is connected, so the first commit is reported.
        webkit_web_view_load_uri(window.view, m_url.c_str());
        gtk_widget_show_all(GTK_WIDGET(window.window));
    }));
    // `built` carries the errors raised inside the lambda; it is checked after run_on_main's own
    // error.
    TRY(built);
    // The handle holds only the app and the label, so it can outlive the window; its calls then
    // fail with "no window labelled".
    return WebviewWindow(m_app, m_label);
}

}
