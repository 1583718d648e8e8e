#include <platform/shell/internal.h>

namespace platform::shell {

// The desktop's default handler is whatever xdg-open picks; it returns once
// the handler has the address.
Result<void> Opener::open_url(std::string_view url) const
{
    std::string address(url);
    if (!g_uri_peek_scheme(address.c_str()))
        return fail("open {}: not an absolute URL", url);
    char* argv[] = { const_cast<char*>("xdg-open"), address.data(), nullptr };
    GError* error = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, &error)) {
        auto failure = fail("open {}: {}", url, error->message);
        g_error_free(error);
        return failure;
    }
    if (!g_spawn_check_wait_status(status, &error)) {
        auto failure = fail("open {}: xdg-open: {}", url, error->message);
        g_error_free(error);
        return failure;
    }
    return {};
}

}
