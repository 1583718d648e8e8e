#pragma once
// The application context: the fixed data set the desktop shell is built from.
// Its identity, configuration, embedded page, window icon, package information,
// access-control authority and injected-script list are compiled in from the
// files in desktop/config (generate.py); nothing is read from disk at run time.
// There is no isolation layer and no tray icon in the context: the page talks to
// the shell's command interface directly, and the shell brings its own tray icon.

#include <desktop/config/context_data.h>
#include <desktop/config/semantic_version.h>
#include <platform/acl/acl.h>
#include <platform/base/error.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop::config {

// The frontend folder's files by path ("/index.html"), stored brotli-compressed
// in the program and decompressed when served.
class EmbeddedAssets {
public:
    static EmbeddedAssets compiled_in();

    std::vector<std::string_view> keys() const;
    // The decompressed content; an error for an unknown key.
    platform::Result<std::string> get(std::string_view key) const;

private:
    explicit EmbeddedAssets(std::span<AssetData const> assets)
        : m_assets(assets)
    {
    }
    std::span<AssetData const> m_assets;
};

// Pixels in RGBA, 4 bytes per pixel, row after row.
struct Icon {
    std::span<unsigned char const> rgba;
    uint32_t width { 0 };
    uint32_t height { 0 };
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct LocalFileProtocol {
    bool enabled { false };
    std::vector<std::string> scope;
};

struct Config {
    std::string product_name;
    std::string main_executable;
    std::string version;
    std::string identifier;
    std::string frontend_folder;
    // Labels of windows the shell would open by itself: none, the setup step makes the only one.
    std::vector<std::string> windows;
    std::optional<std::string> content_security_policy;
    // Capabilities named here: none, the resolved allow list carries the one there is.
    std::vector<std::string> capabilities;
    // The shell's global object is injected into every page (the first injected script).
    bool global_scripting_interface { false };
    LocalFileProtocol local_file_protocol;
    // The icon set for packaging, in order.
    std::vector<std::string> icons;
    // Settings by plug-in name; "updater" holds "endpoints", "pubkey" and "windows".
    std::map<std::string, nlohmann::json> plugins;
};

struct AppContext {
    Config config;
    std::unique_ptr<EmbeddedAssets> assets;
    Icon default_window_icon;
    PackageInfo package_info;
    platform::acl::RuntimeAuthority authority;
    // Names of the scripts injected into every page, in injection order; the
    // shell and its plug-ins hold their content.
    std::vector<std::string_view> injected_scripts;
};

// Assembles the context from the compiled-in data. Fails when the version is
// not a semantic version or a window or origin pattern does not parse, which
// only a broken build can cause.
platform::Result<AppContext> build_app_context(EmbeddedAssets assets);

// What start-up calls: runs build_app_context on a thread of its own, named
// "app-context", with an 8 MiB stack, and waits for it. When the context
// fails, writes one line on standard error and ends the process with status
// 101; when the thread cannot be created, the process stops with "unable to
// create thread with 8MiB stack".
AppContext build_app_context_on_thread();

// The web application's built-in address: https on the service's www host,
// path "/streaming" (a build setting).
std::string_view default_web_url();

}
