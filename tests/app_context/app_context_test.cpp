/*
 * Checks the application context built from the compiled-in assets. It covers the identity and
 * version, the window and security settings, the embedded page, the decoded window icon, the
 * updater plugin settings and the resolved command grants. Every test reads one shared context
 * through context(), which builds it on first use. A build failure is thrown from each test that
 * calls it, because a throwing static initialiser is retried on the next call.
 */
#include <desktop/config/app_context.h>

#include <gtest/gtest.h>
#include <sodium.h>

using desktop::config::AppContext;
using desktop::config::build_app_context;
using desktop::config::EmbeddedAssets;

namespace {

AppContext const& context()
{
    // Built at most once per process. If the lambda throws, the static stays uninitialised and the
    // next call tries again, so every test reports the build error instead of seeing a half-built
    // context.
    static auto const built = [] {
        auto result = build_app_context(EmbeddedAssets::compiled_in());
        if (!result)
            throw std::runtime_error(result.error().message());
        // Moves the value out of the result so the static owns the context for the rest of the
        // run.
        return std::move(*result);
    }();
    return built;
}

std::string base64_decode(std::string_view text)
{
    // Decoded Base64 is never longer than its text, so the input length is always a big enough
    // buffer.
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    // With no ignore set and a null end pointer, any character that is not Base64 fails the whole
    // decode, and the helper returns an empty string.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
            nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return {};
    // length is the number of bytes actually written. For example, 8 text characters decode to at
    // most 6 bytes, and fewer when there is padding.
    bytes.resize(length);
    return bytes;
}

}

TEST(AppContext, holds_the_identity_and_version)
{
    auto const& ctx = context();
    EXPECT_EQ(ctx.config.product_name, "Zelvora");
    EXPECT_EQ(ctx.config.main_executable, "Zelvora");
    EXPECT_EQ(ctx.config.identifier, "io.quillane.desktop");
    EXPECT_EQ(ctx.config.version, "1.1.0");
    EXPECT_EQ(ctx.package_info.name, "Zelvora");
    EXPECT_EQ(ctx.package_info.package_name, "quillane-desktop");
    EXPECT_EQ(ctx.package_info.version, (desktop::config::SemanticVersion { 1, 1, 0, "", "" }));
    EXPECT_EQ(ctx.package_info.version.to_string(), "1.1.0");
}

TEST(AppContext, configures_no_window_policy_or_capability)
{
    auto const& config = context().config;
    EXPECT_TRUE(config.windows.empty());
    EXPECT_FALSE(config.content_security_policy);
    EXPECT_TRUE(config.capabilities.empty());
    EXPECT_TRUE(config.global_scripting_interface);
    EXPECT_FALSE(config.local_file_protocol.enabled);
    EXPECT_EQ(config.frontend_folder, "dist");
    EXPECT_EQ(config.icons,
        (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" }));
    EXPECT_EQ(context().injected_scripts, (std::vector<std::string_view> { "global", "dialog", "opener", "process", "updater" }));
}

TEST(AppContext, embeds_exactly_the_placeholder_page)
{
    auto const& assets = *context().assets;
    EXPECT_EQ(assets.keys(), std::vector<std::string_view> { "/index.html" });
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->starts_with("<!doctype html>")) << *page;
    EXPECT_NE(page->find("<meta charset=\"utf-8\" />"), std::string::npos);
    EXPECT_NE(page->find("<title>Zelvora</title>"), std::string::npos);
    EXPECT_NE(page->find("<body style=\"background: hsl(220 18% 3%)\"></body>"), std::string::npos);
    EXPECT_FALSE(assets.get("/other.html"));
}

TEST(AppContext, has_a_32_by_32_rgba_window_icon)
{
    auto const& icon = context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 channels (RGBA) = 4096 bytes.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Transparent corner, opaque centre: the pixels are decoded, not raw PNG bytes.
    EXPECT_EQ(icon.rgba[3], 0);
    // Alpha byte of pixel (16,16): (16·32+16)·4+3 = 2115, while index 3 above is the alpha of the
    // top-left corner pixel.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(AppContext, gives_the_updater_one_endpoint_a_minisign_key_and_passive_install)
{
    auto const& plugins = context().config.plugins;
    ASSERT_EQ(plugins.size(), 1u);
    auto const& updater = plugins.at("updater");
    // Exactly three keys are expected: endpoints, pubkey and windows.
    ASSERT_EQ(updater.size(), 3u);

    ASSERT_EQ(updater["endpoints"].size(), 1u);
    auto endpoint = platform::url::Url::parse(updater["endpoints"][0].get<std::string>());
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->scheme(), "https");
    EXPECT_EQ(endpoint->path(), "/latest.json");

    auto pubkey = updater["pubkey"].get<std::string>();
    // 152 Base64 characters decode to at most 152/4·3 = 114 bytes.
    EXPECT_EQ(pubkey.size(), 152u);
    // The setting is itself Base64 of a minisign key file. That file holds a comment line, then a
    // Base64 key line ending in a newline.
    auto key_file = base64_decode(pubkey);
    auto line_break = key_file.find('\n');
    ASSERT_NE(line_break, std::string::npos);
    EXPECT_TRUE(key_file.starts_with("untrusted comment: ")) << key_file;
    ASSERT_TRUE(key_file.ends_with("\n"));
    // The length size − line_break − 2 drops both the newline before the key line and the trailing
    // newline, leaving only the key text.
    auto key = base64_decode(std::string_view(key_file).substr(line_break + 1, key_file.size() - line_break - 2));
    ASSERT_EQ(key.size(), 2u + 8u + 32u) << "Ed, key id, Ed25519 public key";
    EXPECT_TRUE(key.starts_with("Ed"));

    EXPECT_EQ(updater["windows"], nlohmann::json({ { "installMode", "passive" } }));
}

TEST(AppContext, resolves_eight_commands_with_seven_grants_each)
{
    std::vector<std::string> const remote_patterns {
        "https://" OTHER_WEB_DOMAIN "/*",
        "https://www." OTHER_WEB_DOMAIN "/*",
        "https://" WEB_DOMAIN "/*",
        "https://www." WEB_DOMAIN "/*",
        "https://*." PREVIEW_DOMAIN "/*",
        "http://localhost:3000/*",
    };
    auto const& authority = context().authority;
    std::vector<std::string> commands;
    // The expected list at the end fixes both which commands exist and the order in which
    // allowed_commands() yields them.
    for (auto const& [command, grants] : authority.allowed_commands()) {
        commands.push_back(command);
        SCOPED_TRACE(command);
        ASSERT_EQ(grants.size(), 7u);
        EXPECT_FALSE(grants[0].remote) << "the application's own origin comes first";
        // Grant i is checked against remote pattern i−1 because grant 0 is the local origin, so
        // the six patterns fill grants 1 to 6.
        for (size_t i = 1; i < grants.size(); ++i) {
            ASSERT_TRUE(grants[i].remote);
            EXPECT_EQ(grants[i].remote->text(), remote_patterns[i - 1]);
        }
        for (auto const& grant : grants) {
            ASSERT_EQ(grant.windows.size(), 1u);
            EXPECT_EQ(grant.windows[0].text(), "main");
            EXPECT_TRUE(grant.webviews.empty());
        }
    }
    EXPECT_EQ(commands,
        (std::vector<std::string> { "dev_log", "plugin:event|listen", "plugin:event|unlisten", "tray_update",
            "vcam_install", "vcam_start", "vcam_status", "vcam_stop" }));

    auto const& own = authority.manifests().at("__app-acl__");
    // Twelve named permissions are defined here, and no default set is expected.
    EXPECT_EQ(own.permissions.size(), 12u);
    EXPECT_FALSE(own.default_set);
    EXPECT_EQ(own.permissions.at("allow-vcam-start").allow, std::vector<std::string> { "vcam_start" });
    EXPECT_EQ(own.permissions.at("deny-tray-update").deny, std::vector<std::string> { "tray_update" });
}
