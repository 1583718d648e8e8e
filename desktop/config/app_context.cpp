/*
 * Builds the application context from the compiled-in generated data. Views are copied into owned
 * strings, plug-in settings are parsed as JSON, permission manifests are assembled, and the
 * command allow list's URL and label patterns are compiled, with the first failure returned.
 * EmbeddedAssets serves the brotli-compressed files by key and decompresses on every request.
 * build_app_context_on_thread runs the assembly on a dedicated thread with an 8 MiB stack, waits
 * for it, and ends the process if it fails.
 */
#include <desktop/config/app_context.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <brotli/decode.h>
#include <pthread.h>

namespace desktop::config {

using platform::Result;

namespace {

// 8 * 1024 * 1024 = 8388608 bytes; the abort message below names this size as text, so change both
// together.
constexpr size_t context_thread_stack_size = 8 * 1024 * 1024;

// Keeps the span's order; an empty span gives an empty vector.
std::vector<std::string> to_strings(std::span<std::string_view const> views)
{
    return { views.begin(), views.end() };
}

Result<Config> build_config(ContextData const& data)
{
    // Windows, security policy, capabilities and the local file protocol stay empty; plugins is
    // filled by the loop below.
    Config config {
        .product_name = std::string(data.product_name),
        .main_executable = std::string(data.main_executable),
        .version = std::string(data.version),
        .identifier = std::string(data.identifier),
        .frontend_folder = std::string(data.frontend_folder),
        .windows = {},
        .content_security_policy = std::nullopt,
        .capabilities = {},
        .global_scripting_interface = data.global_scripting_interface,
        .local_file_protocol = {},
        .icons = to_strings(data.icons),
        .plugins = {},
    };
    for (auto const& plugin : data.plugin_settings) {
        // With no callback and exceptions off, malformed text yields a discarded value instead of
        // throwing, which is_discarded detects.
        auto settings = nlohmann::json::parse(plugin.json, nullptr, false);
        if (settings.is_discarded())
            return platform::fail("settings of plug-in {} are not JSON", plugin.name);
        // emplace does not overwrite: if two entries share a plug-in name, the first one's
        // settings are kept.
        config.plugins.emplace(plugin.name, std::move(settings));
    }
    return config;
}

std::map<std::string, platform::acl::Manifest> build_manifests(ContextData const& data)
{
    std::map<std::string, platform::acl::Manifest> manifests;
    for (auto const& manifest_data : data.manifests) {
        platform::acl::Manifest manifest { .name = std::string(manifest_data.name), .permissions = {}, .default_set = {} };
        for (auto const& permission : manifest_data.permissions) {
            // Permissions are keyed by identifier; a repeated identifier keeps its first
            // definition.
            manifest.permissions.emplace(permission.identifier,
                platform::acl::Permission {
                    .identifier = std::string(permission.identifier),
                    .allow = to_strings(permission.allow),
                    .deny = to_strings(permission.deny),
                });
        }
        // Without the flag, default_set stays empty; with it, the set is always named "default".
        if (manifest_data.has_default_set)
            manifest.default_set = platform::acl::PermissionSet { .identifier = "default", .permissions = to_strings(manifest_data.default_set) };
        // A repeated manifest name keeps the first manifest.
        manifests.emplace(manifest.name, std::move(manifest));
    }
    return manifests;
}

Result<std::vector<platform::acl::LabelPattern>> compile_labels(std::span<std::string_view const> patterns)
{
    std::vector<platform::acl::LabelPattern> compiled;
    for (auto pattern : patterns)
        compiled.push_back(TRY(platform::acl::LabelPattern::compile(pattern)));
    return compiled;
}

Result<platform::acl::AllowList> build_allow_list(ContextData const& data)
{
    platform::acl::AllowList allowed;
    for (auto const& command : data.allowed_commands) {
        // operator[] creates an empty list on first sight, so a command with no grants still
        // appears; repeated command entries append to the same list.
        auto& grants = allowed[std::string(command.command)];
        for (auto const& grant : command.grants) {
            std::optional<platform::url::UrlPattern> remote;
            // Local grants carry no remote pattern, and their remote_pattern text is never
            // compiled.
            if (!grant.local)
                remote = TRY(platform::url::UrlPattern::compile(grant.remote_pattern));
            // Braced initialisers evaluate in order, so windows compile before webviews and the
            // first failure returns before anything is pushed.
            grants.push_back(platform::acl::Grant {
                .remote = std::move(remote),
                .windows = TRY(compile_labels(grant.windows)),
                .webviews = TRY(compile_labels(grant.webviews)),
            });
        }
    }
    return allowed;
}

}

EmbeddedAssets EmbeddedAssets::compiled_in()
{
    // The span refers to static generated arrays, so it stays valid for the whole program.
    return EmbeddedAssets(generated_context.assets);
}

std::vector<std::string_view> EmbeddedAssets::keys() const
{
    std::vector<std::string_view> keys;
    for (auto const& asset : m_assets)
        keys.push_back(asset.key);
    return keys;
}

Result<std::string> EmbeddedAssets::get(std::string_view key) const
{
    // Linear scan; the first asset with a matching key is used.
    for (auto const& asset : m_assets) {
        if (asset.key != key)
            continue;
        std::string content(asset.size, '\0');
        // decoded_size goes in as the buffer's capacity and comes back as the bytes produced. A
        // recorded size of 5000 that decodes to 4990 bytes fails the check below.
        size_t decoded_size = content.size();
        auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
            reinterpret_cast<uint8_t*>(content.data()));
        if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != content.size())
            return platform::fail("asset {}: does not decompress", key);
        return content;
    }
    return platform::fail("asset {}: not embedded", key);
}

Result<AppContext> build_app_context(EmbeddedAssets assets)
{
    // Every field comes from the generated data; the assets argument only supplies the files to
    // serve.
    auto const& data = generated_context;
    auto config = TRY(build_config(data));
    // Kept on the heap because AppContext holds it through a unique_ptr.
    auto heap_assets = std::make_unique<EmbeddedAssets>(std::move(assets));
    PackageInfo package_info {
        .name = std::string(data.product_name),
        .version = TRY(SemanticVersion::parse(data.version)),
        .authors = {},
        .description = {},
        .package_name = std::string(data.package_name),
    };
    // A failing allow-list pattern returns here before the authority is made.
    platform::acl::RuntimeAuthority authority(build_manifests(data), TRY(build_allow_list(data)));
    return AppContext {
        .config = std::move(config),
        .assets = std::move(heap_assets),
        .default_window_icon = Icon { .rgba = data.window_icon.rgba, .width = data.window_icon.width, .height = data.window_icon.height },
        .package_info = std::move(package_info),
        .authority = std::move(authority),
        .injected_scripts = { data.injected_scripts.begin(), data.injected_scripts.end() },
    };
}

AppContext build_app_context_on_thread()
{
    // The job lives on this stack; the thread writes its result, and it is read only after the
    // join.
    struct Job {
        std::optional<Result<AppContext>> result;
    } job;
    // A lambda without captures converts to the plain function pointer that pthread_create takes.
    auto run = [](void* argument) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(argument)->result = build_app_context(EmbeddedAssets::compiled_in());
        return nullptr;
    };

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // If the stack size is rejected, creation is skipped and the same error path reports it.
    int error = pthread_attr_setstacksize(&attributes, context_thread_stack_size);
    pthread_t thread;
    if (error == 0)
        error = pthread_create(&thread, &attributes, run, &job);
    // The attributes are released whether or not the thread was created.
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        std::abort();
    }
    pthread_join(thread, nullptr);

    // After the join the optional is always set; this tests the Result inside it.
    if (!*job.result) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
            job.result->error().message().c_str());
        std::exit(101);
    }
    // The context is moved out, so the job holds nothing afterwards.
    return std::move(**job.result);
}

std::string_view default_web_url()
{
    return generated_context.default_web_url;
}

}
