#pragma once
// HTTPS GET with libcurl, bounded in size and time. Internal to the update component.

#include <platform/base/error.h>
#include <platform/updater/updater.h>

#include <filesystem>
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
Result<> download(Request const&, std::filesystem::path const& file);

bool is_https(std::string_view url);

}
