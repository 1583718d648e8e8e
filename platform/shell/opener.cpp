#include <platform/shell/internal.h>

namespace platform::shell {

// The desktop's default handler is whatever xdg-open picks. Where xdg-open
// does not know the desktop it runs the handler in the foreground and waits
// for it, so the call returns once xdg-open has started, never waiting for
// it: a browser that was not running would hold the main thread until closed.
Result<void> Opener::open_url(std::string_view url) const
{
    std::string address(url);
    if (!g_uri_peek_scheme(address.c_str()))
        return fail("open {}: not an absolute URL", url);
    char* argv[] = { const_cast<char*>("xdg-open"), address.data(), nullptr };
    GError* error = nullptr;
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid, &error)) {
        auto failure = fail("open {}: {}", url, error->message);
        g_error_free(error);
        return failure;
    }
    // Reaped by the main loop whenever it ends; how it ended is the handler's business.
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
}

}
