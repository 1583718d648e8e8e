// The application's own origin: a custom URI scheme that serves the embedded
// assets and nothing else.

#include <platform/shell/internal.h>

namespace platform::shell {

namespace {

// First suffix match in table order, e.g. "/app.mjs" gives text/javascript; an unlisted or missing
// extension gives application/octet-stream.
std::string_view mime_type(std::string_view path)
{
    static std::pair<std::string_view, std::string_view> const types[] = {
        { ".html", "text/html" }, { ".js", "text/javascript" }, { ".mjs", "text/javascript" },
        { ".css", "text/css" }, { ".json", "application/json" }, { ".png", "image/png" },
        { ".svg", "image/svg+xml" }, { ".ico", "image/x-icon" }, { ".woff2", "font/woff2" },
        { ".wasm", "application/wasm" }, { ".txt", "text/plain" },
    };
    for (auto const& [suffix, type] : types) {
        if (path.ends_with(suffix))
            return type;
    }
    return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request, std::string const& path)
{
    // Every refusal (gone core, foreign host, missing asset) answers the same not-found error.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Serves the embedded assets and nothing else: other origins' requests reach
// this handler too, so it has no side effects and adds no CORS header.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data)
{
    // The weak pointer is the user data registered in register_app_scheme; once the core is gone
    // every request is refused.
    auto app = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    // Only the app's own origin host is served; g_uri_parse returns null for a malformed URI,
    // which is refused as well.
    bool own_host = uri && g_uri_get_host(uri) && acl::APP_ORIGIN_HOST == g_uri_get_host(uri);
    if (uri)
        g_uri_unref(uri);
    if (!app || !own_host) {
        finish_not_found(request, path);
        return;
    }
    // The bare root and an empty path both map to /index.html.
    if (path.empty() || path == "/")
        path = "/index.html";
    auto content = app->context.assets(path);
    if (!content) {
        finish_not_found(request, path);
        return;
    }
    gsize size = content->size();
    // The bytes are copied with g_memdup2, so the stream owns its data and frees it with g_free
    // however long content lives.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(content->data(), size), gssize(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    webkit_uri_scheme_response_set_content_type(response, std::string(mime_type(path)).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request took its own references, so both are released here.
    g_object_unref(response);
    g_object_unref(stream);
}

}

void register_app_scheme(AppCore& app)
{
    // A heap weak pointer owned by WebKit; the destroy callback deletes it when WebKit drops the
    // scheme handler.
    auto* weak = new std::weak_ptr<AppCore>(app.weak_from_this());
    webkit_web_context_register_uri_scheme(app.web_context.get(), std::string(acl::APP_ORIGIN_SCHEME).c_str(), on_app_scheme, weak,
        [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
}

}
