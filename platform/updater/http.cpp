#include <platform/updater/http.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <curl/curl.h>

namespace platform::updater::http {

namespace {

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

bool init_curl()
{
    static bool const ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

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
    if (transfer.received > transfer.request->max_bytes) {
        transfer.too_large = true;
        return 0;
    }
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
    char error_text[CURL_ERROR_SIZE] = {};
    auto* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // The system trust store, unless the standard variables name another.
    for (char const* variable : { "CURL_CA_BUNDLE", "SSL_CERT_FILE" }) {
        if (char const* bundle = std::getenv(variable); bundle && *bundle) {
            curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
            break;
        }
    }

    auto code = curl_easy_perform(handle);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail("{}: the response is larger than {} bytes", request.url, request.max_bytes);
    if (transfer.sink_failed)
        return fail("{}: could not store the response", request.url);
    if (code != CURLE_OK)
        return fail("{}: {}", request.url, error_text[0] ? error_text : curl_easy_strerror(code));
    return {};
}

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

Result<> download(Request const& request, std::filesystem::path const& file)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail("could not create {}", file.string());
    TRY(perform(request, [&](char const* data, size_t size) {
        out.write(data, static_cast<std::streamsize>(size));
        return static_cast<bool>(out);
    }));
    out.close();
    if (!out)
        return fail("could not write {}", file.string());
    return {};
}

}
