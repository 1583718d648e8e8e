/*
 * Converts the application context into the shell's context. The context is taken by value, so
 * plugins, assets and the authority are moved out of it, and the package version is turned into
 * text with to_string.
 */
#pragma once
// The application context in the shell's terms: what Builder::build takes.

#include <desktop/config/app_context.h>
#include <platform/shell/shell.h>

#include <memory>

namespace desktop::config {

inline platform::shell::Context to_shell_context(AppContext context)
{
    // The asset store is held by a shared pointer that the assets callback captures, so it stays
    // alive as long as the shell keeps the callback; each lookup calls get on it.
    std::shared_ptr<EmbeddedAssets const> assets = std::move(context.assets);
    // The authority is moved into a new shared, constant RuntimeAuthority, and the injected
    // scripts are copied element by element into the shell's container.
    return platform::shell::Context {
        .config = {
            .product_name = context.config.product_name,
            .identifier = context.config.identifier,
            .version = context.config.version,
            .plugins = std::move(context.config.plugins),
        },
        .package_info = {
            .name = context.package_info.name,
            .version = context.package_info.version.to_string(),
            .authors = context.package_info.authors,
            .description = context.package_info.description,
            .package_name = context.package_info.package_name,
        },
        .assets = [assets](std::string_view path) { return assets->get(path); },
        .default_window_icon = {
            .rgba = context.default_window_icon.rgba,
            .width = context.default_window_icon.width,
            .height = context.default_window_icon.height,
        },
        .authority = std::make_shared<platform::acl::RuntimeAuthority const>(std::move(context.authority)),
        .injected_scripts = { context.injected_scripts.begin(), context.injected_scripts.end() },
    };
}

}
