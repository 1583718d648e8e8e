#pragma once
// The shape of the data that generate.py compiles in from the files in
// desktop/config. Everything here is static: spans and views point into arrays
// of the generated source. build_app_context turns it into the context.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace desktop::config {

struct PermissionData {
    std::string_view identifier;
    std::span<std::string_view const> allow;
    std::span<std::string_view const> deny;
};

struct ManifestData {
    std::string_view name;
    std::span<PermissionData const> permissions;
    bool has_default_set;
    std::span<std::string_view const> default_set;
};

struct GrantData {
    bool local; // the application's own origin, else remote_pattern
    std::string_view remote_pattern;
    std::span<std::string_view const> windows;
    std::span<std::string_view const> webviews;
};

struct AllowedCommandData {
    std::string_view command;
    std::span<GrantData const> grants;
};

struct AssetData {
    std::string_view key;
    std::span<unsigned char const> brotli;
    size_t size;
};

struct PluginSettingsData {
    std::string_view name;
    std::string_view json;
};

struct IconData {
    std::span<unsigned char const> rgba;
    uint32_t width;
    uint32_t height;
};

struct ContextData {
    std::string_view product_name;
    std::string_view main_executable;
    std::string_view package_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view frontend_folder;
    std::string_view default_web_url;
    bool global_scripting_interface;
    std::span<std::string_view const> icons;
    std::span<PluginSettingsData const> plugin_settings;
    std::span<AssetData const> assets;
    IconData window_icon;
    std::span<ManifestData const> manifests;
    std::span<AllowedCommandData const> allowed_commands;
    std::span<std::string_view const> injected_scripts;
};

extern ContextData const generated_context;

}
