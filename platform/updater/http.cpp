/*
 * Fetches one HTTPS resource with libcurl into a caller's sink: get collects it into a string,
 * download writes it to a file descriptor. Both go through perform, which refuses non-HTTPS
 * addresses, configures a fresh easy handle with set_options and runs it. The write callback
 * on_data shares a Transfer record with perform, so perform can tell after libcurl returns whether
 * the size limit or the sink stopped the transfer. libcurl's global setup runs once per process
 * through init_curl, which check_support also uses before testing that the security options are
 * accepted.
 */
#include <platform/updater/http.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include <curl/curl.h>

namespace platform::updater::http {

namespace {

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

bool init_curl()
{
    // As a function-local static, curl_global_init runs once, on the first call from any thread,
    // and its result is kept; a failure is never retried.
    static bool const ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Shared by perform and on_data for one transfer; the flags let perform tell a size overflow or a
// sink failure apart from libcurl's own errors.
struct Transfer {
    Request const* request;
    std::function<bool(char const*, size_t)> sink;
    uint64_t received { 0 };
    bool too_large { false };
    bool sink_failed { false };
};

size_t on_data(char* data, size_t size, size_t count, void* user) noexcept
{
    auto& transfer = *static_cast<Transfer*>(user);
    size_t bytes = size * count;
    transfer.received += bytes;
    // Counted before the sink sees the data, so no byte beyond max_bytes is stored: with max_bytes
    // 100 and chunks of 60, the second chunk makes 120 and is refused whole. Returning anything
    // other than bytes makes libcurl abort the transfer.
    if (transfer.received > transfer.request->max_bytes) {
        transfer.too_large = true;
        return 0;
    }
    // An exception must not cross libcurl's C frames, so any exception from the sink or on_chunk
    // is turned into a sink failure.
    try {
        if (!transfer.sink(data, bytes)) {
            transfer.sink_failed = true;
            return 0;
        }
        if (transfer.request->on_chunk)
            transfer.request->on_chunk(bytes, 0);
    } catch (...) {
        transfer.sink_failed = true;
        return 0;
    }
    return bytes;
}

// curl_easy_setopt is variadic and reads the value as the type the option expects, which is why
// callers cast to long or curl_off_t.
template<typename Value>
Result<> set_option(CURL* handle, CURLoption option, std::string_view name, Value value)
{
    if (auto code = curl_easy_setopt(handle, option, value); code != CURLE_OK)
        return fail("libcurl cannot set {}: {}", name, curl_easy_strerror(code));
    return {};
}

// HTTPS only, for redirects too: with a libcurl that lacks one of these, nothing is fetched.
Result<> set_security_options(CURL* handle)
{
    TRY(set_option(handle, CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https"));
    TRY(set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https"));
    TRY(set_option(handle, CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", 5L));
    return {};
}

Result<> set_options(CURL* handle, Request const& request, Transfer& transfer, char* error_text)
{
    TRY(set_security_options(handle));
    TRY(set_option(handle, CURLOPT_URL, "CURLOPT_URL", request.url.c_str()));
    TRY(set_option(handle, CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L));
    // Keeps libcurl from using signals for its timeouts, which matters when transfers run on
    // several threads.
    TRY(set_option(handle, CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L));
    // HTTP statuses of 400 and above end the transfer as an error instead of passing the error
    // page to the sink.
    TRY(set_option(handle, CURLOPT_FAILONERROR, "CURLOPT_FAILONERROR", 1L));
    TRY(set_option(handle, CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", error_text));
    TRY(set_option(handle, CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", static_cast<long>(request.connect_timeout.count())));
    TRY(set_option(handle, CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", static_cast<long>(request.total_timeout.count())));
    // With a limit of one byte per second, a transfer that receives less than that for
    // stall_timeout seconds is aborted.
    TRY(set_option(handle, CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT", 1L));
    TRY(set_option(handle, CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME", static_cast<long>(request.stall_timeout.count())));
    // Lets libcurl refuse early when the server announces a larger size; on_data still enforces
    // the limit when no size is announced.
    TRY(set_option(handle, CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE", static_cast<curl_off_t>(request.max_bytes)));
    TRY(set_option(handle, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", on_data));
    TRY(set_option(handle, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &transfer));
    // The system trust store, unless the standard variables name another.
    for (char const* variable : { "CURL_CA_BUNDLE", "SSL_CERT_FILE" }) {
        // CURL_CA_BUNDLE is checked first, and the first non-empty variable ends the setup by
        // returning, so this loop must stay after every other option.
        if (char const* bundle = std::getenv(variable); bundle && *bundle)
            return set_option(handle, CURLOPT_CAINFO, "CURLOPT_CAINFO", bundle);
    }
    return {};
}

Result<> perform(Request const& request, std::function<bool(char const*, size_t)> sink)
{
    if (!is_https(request.url))
        return fail("{} is not an HTTPS address", request.url);
    if (!init_curl())
        return fail("{}: libcurl failed to initialise", request.url);
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return fail("{}: libcurl failed to initialise", request.url);

    Transfer transfer { &request, std::move(sink) };
    // libcurl writes its detailed message here during curl_easy_perform; when it stays empty, the
    // generic text for the result code is used instead.
    char error_text[CURL_ERROR_SIZE] = {};
    auto* handle = curl.get();
    if (auto configured = set_options(handle, request, transfer, error_text); !configured)
        return std::unexpected(configured.error().context(request.url));

    auto code = curl_easy_perform(handle);
    // The size check comes first because an overflow also makes on_data return 0, which libcurl
    // reports as a plain write error.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail("{}: the response is larger than {} bytes", request.url, request.max_bytes);
    if (transfer.sink_failed)
        return fail("{}: could not store the response", request.url);
    if (code != CURLE_OK)
        return fail("{}: {}", request.url, error_text[0] ? error_text : curl_easy_strerror(code));
    return {};
}

}

Result<> check_support()
{
    if (!init_curl())
        return fail("libcurl failed to initialise");
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return fail("libcurl failed to initialise");
    return set_security_options(curl.get());
}

bool is_https(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size()
        && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

Result<std::string> get(Request const& request)
{
    std::string body;
    TRY(perform(request, [&](char const* data, size_t size) {
        body.append(data, size);
        return true;
    }));
    return body;
}

Result<> download(Request const& request, int file_fd)
{
    // Set when write fails. It is checked before perform's result, so the system's error text
    // replaces the generic "could not store the response".
    std::optional<int> write_error;
    auto stored = perform(request, [&](char const* data, size_t size) {
        while (size > 0) {
            // Loops until the whole chunk is written, since write may store only part of it. An
            // interrupted write is retried, and a write of zero bytes counts as EIO.
            auto written = ::write(file_fd, data, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                write_error = written < 0 ? errno : EIO;
                return false;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    });
    if (write_error)
        return fail("could not store the download: {}", std::strerror(*write_error));
    return stored;
}

}
