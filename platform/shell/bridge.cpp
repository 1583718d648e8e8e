// The page bridge. The page's global object talks to a relay script in an
// isolated script world through its own document; only that world sees the
// message handler, and the relay runs in the top frame alone, so no other
// frame reaches a command. Every call is decided on the document that made
// it: the relay sends that document's own address and origin, which the page
// cannot change; a document whose origin is not its address's (a sandboxed or
// data: document) has no grants, and a call from a document that the window
// no longer shows is refused. Events go only to the document that listened
// for them.

#include <platform/shell/internal.h>

#include <platform/url/url.h>

namespace platform::shell {

namespace {

constexpr char const* SCRIPT_WORLD = "quillane-shell";
constexpr char const* HANDLER_NAME = "bridge";
// A page can make its own address arbitrarily long; longer ones are refused
// before the authority parses them.
constexpr size_t MAX_PAGE_URL = 2 * 1024 * 1024;

constexpr std::string_view LISTEN_COMMAND = "plugin:event|listen";
constexpr std::string_view UNLISTEN_COMMAND = "plugin:event|unlisten";

}

// ---------------------------------------------------------------------------
// Reply

// One state per call, changed atomically, so whichever thread moves it to
// Settled is the one that answers, and a call is answered exactly once.
enum class CallStage {
    Dispatching, // the command handler runs; a reply dropped now is the dispatcher's to settle
    Waiting,     // the handler has returned; the reply settles or rejects when dropped
    Dropped,     // dropped while the handler ran
    Settled,
};

struct Reply::Pending : std::enable_shared_from_this<Reply::Pending> {
    std::weak_ptr<AppCore> app;
    std::string command;
    std::atomic<CallStage> stage { CallStage::Dispatching };
    // Main thread only; released once answered.
    WebKitScriptMessageReply* reply { nullptr };
    JSCContext* js { nullptr };

    // Settles unless settled already; from any thread.
    void settle(bool ok, std::string text)
    {
        auto current = stage.load();
        do {
            if (current == CallStage::Settled)
                return;
        } while (!stage.compare_exchange_weak(current, CallStage::Settled));
        deliver(ok, std::move(text));
    }

    // After the move to Settled: answers on the main thread. Once the loop has
    // ended nothing is posted; its end answered every call still open.
    void deliver(bool ok, std::string text)
    {
        auto strong = app.lock();
        if (!strong)
            return;
        if (strong->on_main_thread()) {
            answer(*strong, ok, text);
            return;
        }
        strong->main_queue.post([keep = shared_from_this(), ok, text = std::move(text)] {
            if (auto app = keep->app.lock())
                keep->answer(*app, ok, text);
        });
    }

    // Main thread.
    void answer(AppCore& app, bool ok, std::string const& text);
};

struct ReplyAccess {
    using Record = Reply::Pending;
    // On the main thread, as the call arrives.
    static Reply make(AppCore& app, std::string command, WebKitScriptMessageReply* reply, JSCContext* js);
    static std::shared_ptr<Reply::Pending> const& pending(Reply const& reply) { return reply.m_pending; }
};

// The page calls whose answer the toolkit still waits for; main thread only.
struct OpenCalls {
    std::map<ReplyAccess::Record const*, std::shared_ptr<ReplyAccess::Record>> calls;
};

void Reply::Pending::answer(AppCore& app, bool ok, std::string const& text)
{
    if (!reply)
        return;
    if (ok) {
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
    reply = nullptr;
    js = nullptr;
    if (app.open_calls)
        app.open_calls->calls.erase(this);
}

Reply::Reply(std::shared_ptr<Pending> pending)
    : m_pending(std::move(pending))
{
}

Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        Reply replaced(std::move(*this));
        m_pending = std::move(other.m_pending);
    }
    return *this;
}

Reply::~Reply()
{
    if (!m_pending)
        return;
    auto current = m_pending->stage.load();
    for (;;) {
        switch (current) {
        case CallStage::Settled:
        case CallStage::Dropped:
            return;
        case CallStage::Dispatching:
            if (m_pending->stage.compare_exchange_weak(current, CallStage::Dropped))
                return;
            break;
        case CallStage::Waiting:
            if (m_pending->stage.compare_exchange_weak(current, CallStage::Settled)) {
                m_pending->deliver(false, fmt::format("command {} ended without a reply", m_pending->command));
                return;
            }
            break;
        }
    }
}

void Reply::resolve(Json const& value)
{
    resolve_json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Reply::resolve_json(std::string json_text)
{
    if (m_pending)
        m_pending->settle(true, std::move(json_text));
}

void Reply::reject(std::string error)
{
    if (m_pending)
        m_pending->settle(false, std::move(error));
}

bool Reply::settled() const
{
    return !m_pending || m_pending->stage == CallStage::Settled;
}

Reply ReplyAccess::make(AppCore& app, std::string command, WebKitScriptMessageReply* reply, JSCContext* js)
{
    auto pending = std::make_shared<Reply::Pending>();
    pending->app = app.weak_from_this();
    pending->command = std::move(command);
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->js = JSC_CONTEXT(g_object_ref(js));
    if (!app.open_calls)
        app.open_calls = std::make_shared<OpenCalls>();
    app.open_calls->calls.emplace(pending.get(), pending);
    return Reply(std::move(pending));
}

void answer_open_calls_at_exit(AppCore& app)
{
    if (!app.open_calls)
        return;
    auto open = std::move(app.open_calls->calls);
    for (auto& [key, call] : open) {
        call->stage = CallStage::Settled;
        call->answer(app, false, fmt::format("command {} not answered: the application is exiting", call->command));
    }
}

// ---------------------------------------------------------------------------
// Invoke

Invoke::Invoke(std::string command, Json args, std::string window_label, Reply reply, AppHandle app)
    : command(std::move(command))
    , args(std::move(args))
    , window_label(std::move(window_label))
    , reply(std::move(reply))
    , m_app(std::move(app))
{
}

Result<Json const*> Invoke::arg_json(std::string_view key) const
{
    if (!args.is_object())
        return std::unexpected(argument_error(key, "the arguments are not an object"));
    auto found = args.find(key);
    if (found == args.end())
        return std::unexpected(argument_error(key, fmt::format("missing required key {}", key)));
    return &*found;
}

std::string_view Invoke::reader_text(nlohmann::json::exception const& error)
{
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    return text;
}

Error Invoke::argument_error(std::string_view key, std::string_view reason) const
{
    return Error::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Error Invoke::integer_error(std::string_view key, Json const& value, std::string_view lowest, std::string_view highest) const
{
    return argument_error(key, fmt::format("{} is not an integer from {} to {}", value.dump(), lowest, highest));
}

// ---------------------------------------------------------------------------
// Calls from the page

namespace {

struct BridgeContext {
    std::weak_ptr<AppCore> app;
    std::string label;
};

bool is_allowed(AppCore& app, WindowImpl& window, std::string const& command, std::string_view page_url)
{
    // Names outside the allow list are refused without looking at the page, and
    // never cached, so the cache holds at most one entry per allowed command.
    if (!app.context.authority->allowed_commands().contains(command))
        return false;
    auto& cache = window.authority_cache;
    if (cache.url != page_url) {
        cache.url = page_url;
        cache.decisions.clear();
    }
    if (auto known = cache.decisions.find(command); known != cache.decisions.end())
        return known->second;
    bool allowed = app.context.authority->is_allowed(command, window.label, window.label, page_url);
    cache.decisions.emplace(command, allowed);
    return allowed;
}

// Where a document comes from: scheme, host and port, the app's own scheme
// included (the web counts its origin as opaque). Empty when there is none.
std::string origin_of(std::string_view address)
{
    auto url = url::Url::parse(address);
    if (!url || !url->host() || url->host()->empty())
        return {};
    auto port = url->port();
    return fmt::format("{}://{}{}", url->scheme(), *url->host(), port ? fmt::format(":{}", *port) : "");
}

void handle_event_command(WindowImpl& window, std::string const& document, Invoke& call)
{
    auto event = call.arg<std::string>("event");
    if (!event) {
        call.reply.reject(event.error().message());
        return;
    }
    if (call.command == LISTEN_COMMAND) {
        auto handler = call.arg<int64_t>("handler");
        if (!handler) {
            call.reply.reject(handler.error().message());
            return;
        }
        window.listeners[document][*event].insert(*handler);
        call.reply.resolve(*handler);
        return;
    }
    auto handler = call.arg<int64_t>("eventId");
    if (!handler) {
        call.reply.reject(handler.error().message());
        return;
    }
    if (auto own = window.listeners.find(document); own != window.listeners.end()) {
        auto& events = own->second;
        if (auto listeners = events.find(*event); listeners != events.end()) {
            listeners->second.erase(*handler);
            if (listeners->second.empty())
                events.erase(listeners);
        }
        if (events.empty())
            window.listeners.erase(own);
    }
    call.reply.resolve(nullptr);
}

void dispatch_call(AppCore& app, WindowImpl& window, std::string const& document, std::string command, Json args, Reply reply)
{
    Invoke call(std::move(command), std::move(args), window.label, std::move(reply), app.handle());
    if (call.command == LISTEN_COMMAND || call.command == UNLISTEN_COMMAND) {
        handle_event_command(window, document, call);
        return;
    }
    auto pending = ReplyAccess::pending(call.reply);
    bool handled = app.command_handler && app.command_handler(std::move(call));
    if (!handled) {
        pending->settle(false, fmt::format("command {} not found", pending->command));
        return;
    }
    // The handler may have handed the reply to a thread that drops it this very moment.
    auto stage = CallStage::Dispatching;
    if (!pending->stage.compare_exchange_strong(stage, CallStage::Waiting) && stage == CallStage::Dropped)
        pending->settle(false, fmt::format("command {} ended without a reply", pending->command));
}

// A call as the relay sends it; nullopt when a field is missing or of another type.
struct PageCall {
    std::string command;
    Json args;
    std::string page_url;
    std::string origin; // "null" when opaque
    std::string document;
};

std::optional<PageCall> read_call(JSCValue* message)
{
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    auto parsed = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    auto text_field = [&](char const* key) -> std::string const* {
        auto found = parsed.find(key);
        return found != parsed.end() && found->is_string() ? found->get_ptr<std::string const*>() : nullptr;
    };
    if (!parsed.is_object())
        return std::nullopt;
    auto const* command = text_field("cmd");
    auto const* page_url = text_field("url");
    auto const* origin = text_field("origin");
    auto const* document = text_field("document");
    if (!command || !page_url || !origin || !document)
        return std::nullopt;
    PageCall call { *command, Json(nullptr), *page_url, *origin, *document };
    if (auto args = parsed.find("args"); args != parsed.end())
        call.args = std::move(*args);
    return call;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& bridge = *static_cast<BridgeContext*>(data);
    auto fail_call = [&](std::string const& text) { webkit_script_message_reply_return_error_message(reply, text.c_str()); };
    auto app = bridge.app.lock();
    WindowImpl* sender = nullptr;
    if (app) {
        if (auto found = app->windows.find(bridge.label); found != app->windows.end())
            sender = found->second.get();
    }
    if (!sender) {
        fail_call("the window is gone");
        return TRUE;
    }
    auto& window = *sender;

    auto call = read_call(message);
    if (!call) {
        fail_call("the shell could not read this call");
        return TRUE;
    }
    auto const& command = call->command;
    if (call->page_url.size() > MAX_PAGE_URL) {
        fail_call(fmt::format("command {} not allowed: the page address is too long", command));
        return TRUE;
    }
    auto origin = origin_of(call->page_url);
    if (call->origin != origin) {
        fail_call(fmt::format("command {} not allowed on window {} from this page", command, window.label));
        return TRUE;
    }
    if (origin.empty() || origin != window.committed_origin) {
        fail_call(fmt::format("command {} not allowed: the calling page is no longer shown", command));
        return TRUE;
    }
    if (!is_allowed(*app, window, command, call->page_url)) {
        fail_call(fmt::format("command {} not allowed on window {} from this page", command, window.label));
        return TRUE;
    }
    auto call_reply = ReplyAccess::make(*app, command, reply, jsc_value_get_context(message));
    dispatch_call(*app, window, call->document, std::move(call->command), std::move(call->args), std::move(call_reply));
    return TRUE;
}

void add_script(WebKitUserContentManager* content, std::string_view source, char const* world)
{
    std::string text(source);
    WebKitUserScript* script = world
        ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
        : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}

WebKitUserContentManager* make_content_manager(AppCore& app, WindowImpl& window)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* bridge = new BridgeContext { app.weak_from_this(), window.label };
    g_signal_connect_data(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_script_message), bridge,
        [](gpointer data, GClosure*) { delete static_cast<BridgeContext*>(data); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER_NAME, SCRIPT_WORLD);
    add_script(content, script_source("relay"), SCRIPT_WORLD);
    for (auto const& name : app.context.injected_scripts)
        add_script(content, script_source(name), nullptr);
    return content;
}

void document_committed(WindowImpl& window)
{
    char const* uri = webkit_web_view_get_uri(window.view);
    window.committed_origin = origin_of(uri ? uri : "");
    window.listeners.clear();
}

Result<void> emit_to_window(WindowImpl& window, std::string_view event, std::string const& payload_json)
{
    auto detail = fmt::format(R"({{"event":{},"payload":{}}})", Json(std::string(event)).dump(), payload_json);
    // The detail crosses into the page as a string: JSON text inside a JS string literal.
    auto detail_literal = Json(detail).dump(-1, ' ', false, Json::error_handler_t::replace);
    for (auto const& [document, events] : window.listeners) {
        if (!events.contains(event))
            continue;
        // By the time this runs, the view may show another document.
        auto script = fmt::format("if (window.__quillane_document === {}) "
                                  "document.dispatchEvent(new CustomEvent('__quillane_event', {{detail: {}}}));",
            Json(document).dump(-1, ' ', false, Json::error_handler_t::replace), detail_literal);
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, SCRIPT_WORLD, nullptr, nullptr, nullptr, nullptr);
    }
    return {};
}

}
