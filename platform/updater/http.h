#pragma once
// HTTPS GET with libcurl, bounded in size and time. Internal to the update component.

#include <platform/base/error.h>
#include <platform/updater/updater.h>

#include <string>

namespace platform::updater::http {

struct Request {
    std::string url;
    uint64_t max_bytes { 0 };
    std::chrono::seconds connect_timeout {};
    std::chrono::seconds total_timeout {};
    std::chrono::seconds stall_timeout {};
    ChunkCallback on_chunk;
};

Result<std::string> get(Request const&);
// Writes the response to `file_fd` at its current offset.
Result<> download(Request const&, int file_fd);

bool is_https(std::string_view url);

// Whether this libcurl can keep transfers to HTTPS, redirects included.
Result<> check_support();

}
