#include <platform/updater/updater.h>

#include <tests/updater/update_server.h>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using platform::updater::Version;

TEST(UpdaterVersion, parses_and_orders_semantic_versions)
{
    struct Ordered {
        char const* lower;
        char const* higher;
    };
    Ordered const ordered[] = {
        { "1.1.0", "1.2.0" }, { "1.9.0", "1.10.0" }, { "1.1.9", "2.0.0" },
        { "2.0.0-rc.1", "2.0.0" }, { "2.0.0-alpha", "2.0.0-alpha.1" }, { "2.0.0-alpha.2", "2.0.0-alpha.10" },
        { "2.0.0-2", "2.0.0-alpha" }, { "2.0.0-alpha.beta", "2.0.0-beta" },
        // Beyond 64 bits: no bound on a numeric identifier.
        { "1.0.0-rc.18446744073709551615", "1.0.0-rc.18446744073709551616" }, { "1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000" },
    };
    for (auto const& row : ordered) {
        SCOPED_TRACE(fmt::format("{} < {}", row.lower, row.higher));
        auto lower = Version::parse(row.lower);
        auto higher = Version::parse(row.higher);
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(*lower, *higher);
        EXPECT_GT(*higher, *lower);
    }
    EXPECT_EQ(*Version::parse("1.2.0+build.7"), *Version::parse("1.2.0"));

    for (auto const* bad : { "", "1.2", "1.2.0.1", "v1.2.0", "01.2.0", "1.2.x", "1.2.0-", "1.2.0-a..b", "1.2.0-01", "1.2.0+", " 1.2.0", "99999999999999999999.0.0" }) {
        SCOPED_TRACE(bad);
        auto parsed = Version::parse(bad);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), fmt::format("\"{}\" is not a semantic version", bad));
    }
}

class Updater : public ::testing::Test {
protected:
    update_test::UpdateServer& server() { return update_test::UpdateServer::shared(); }

    void SetUp() override
    {
        m_folder = server().fresh_folder("install");
        m_bundle = m_folder / "Zelvora.app";
        update_test::write_file(m_bundle / "Contents/version", "1.1.0");
    }

    platform::updater::Config config(std::string endpoint = {})
    {
        platform::updater::Config config;
        config.endpoints = { endpoint.empty() ? server().url("latest.json") : endpoint };
        config.pubkey = server().public_key();
        config.current_version = "1.1.0";
        config.bundle = m_bundle;
        return config;
    }

    // The bundle is as it was, and nothing else was left beside it.
    void expect_untouched()
    {
        EXPECT_EQ(update_test::read_file(m_bundle / "Contents/version"), "1.1.0");
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_folder))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string> { "Zelvora.app" });
    }

    fs::path m_folder;
    fs::path m_bundle;
};

TEST_F(Updater, finds_no_update_when_the_release_is_not_newer)
{
    for (auto const* version : { "1.1.0", "1.0.9", "1.1.0-rc.1" }) {
        SCOPED_TRACE(version);
        server().publish({ .version = version });
        auto updater = platform::updater::Updater::create(config());
        ASSERT_TRUE(updater) << updater.error().message();
        auto update = updater->check();
        ASSERT_TRUE(update) << update.error().message();
        EXPECT_FALSE(update->has_value());
    }
}

TEST_F(Updater, installs_a_release_signed_with_either_algorithm)
{
    for (bool prehashed : { true, false }) {
        SCOPED_TRACE(prehashed ? "ED: signature over the BLAKE2b-512 of the file" : "Ed: signature over the file");
        update_test::write_file(m_bundle / "Contents/version", "1.1.0");
        server().publish({ .version = "1.2.0", .prehashed = prehashed });

        auto update = platform::updater::Updater::create(config())->check();
        ASSERT_TRUE(update && update->has_value()) << (update ? "no update" : update.error().message());
        auto const& found = **update;
        EXPECT_EQ(found.current_version(), "1.1.0");
        EXPECT_EQ(found.version(), "1.2.0");
        EXPECT_EQ(found.notes(), "Fixes");
        EXPECT_EQ(found.pub_date(), std::nullopt);

        size_t received = 0;
        int finished = 0;
        auto installed = found.download_and_install([&](size_t chunk, uint64_t) { received += chunk; }, [&] { ++finished; });
        ASSERT_TRUE(installed) << installed.error().message();
        EXPECT_EQ(received, fs::file_size(server().www() / "release.tar.gz"));
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(update_test::read_file(m_bundle / "Contents/version"), "1.2.0");
        EXPECT_EQ(update_test::read_file(m_bundle / "Contents/MacOS/current"), "1.2.0");
        EXPECT_EQ(fs::status(m_bundle / "Contents/MacOS/Zelvora").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), {}), 1) << "nothing but the bundle is left";
    }
}

TEST_F(Updater, refuses_a_release_that_does_not_verify_or_unpack_safely)
{
    struct Case {
        char const* why;
        update_test::Release release;
        char const* reason;
        uint64_t max_unpacked_bytes { 1 << 20 };
    };
    Case const cases[] = {
        { "archive changed after signing", { .tamper = update_test::Tamper::Archive }, "signature does not verify" },
        { "signed with another key", { .other_key = true }, "signed with key" },
        { "trusted comment changed", { .tamper = update_test::Tamper::TrustedComment }, "trusted comment does not verify" },
        { "prehashed, archive changed", { .prehashed = true, .tamper = update_test::Tamper::Archive }, "signature does not verify" },
        { "legacy, archive changed", { .prehashed = false, .tamper = update_test::Tamper::Archive }, "signature does not verify" },
        { "a path climbing out with ..", { .kind = "dotdot" }, "path with \"..\": Zelvora.app/../../planted" },
        { "an absolute path", { .kind = "absolute" }, "absolute path: /tmp/planted-by-release" },
        { "a link pointing outside", { .kind = "escaping-link" }, "points outside the bundle: ../../.." },
        { "a device file", { .kind = "device" }, "device file, fifo or socket: Zelvora.app/Contents/null" },
        { "cut in the middle", { .cut = true }, "could not download the update" },
        { "unpacks to too much", {}, "unpacks to more than 16 bytes", 16 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        server().publish(c.release);
        auto configured = config();
        configured.limits.max_unpacked_bytes = c.max_unpacked_bytes;
        auto update = platform::updater::Updater::create(configured)->check();
        ASSERT_TRUE(update && update->has_value());
        auto installed = (*update)->download_and_install({}, {});
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().message().find(c.reason), std::string::npos) << installed.error().message();
        expect_untouched();
        EXPECT_FALSE(fs::exists(m_folder.parent_path() / "planted"));
        EXPECT_FALSE(fs::exists("/tmp/planted-by-release"));
    }
}

TEST_F(Updater, manifest_and_endpoint_errors_name_what_is_wrong)
{
    struct Case {
        char const* why;
        std::string manifest;
        char const* error;
    };
    auto url = server().url("release.tar.gz");
    Case const cases[] = {
        { "plain http download", fmt::format(R"({{"version":"1.2.0","platforms":{{"linux-x86_64":{{"url":"http://127.0.0.1:1/r.tar.gz","signature":"x"}}}}}})"),
            "the release manifest's url for linux-x86_64 is not an HTTPS address: http://127.0.0.1:1/r.tar.gz" },
        { "no entry for this platform", fmt::format(R"({{"version":"1.2.0","platforms":{{"darwin-x86_64":{{"url":"{}","signature":"x"}}}}}})", url),
            "the release manifest has no release for linux-x86_64" },
        { "no signature", fmt::format(R"({{"version":"1.2.0","platforms":{{"linux-x86_64":{{"url":"{}"}}}}}})", url),
            "the release manifest has no \"signature\" for linux-x86_64" },
        { "not JSON", "{\"version\": ", "is not a JSON object" },
        { "no version", R"({"platforms":{}})", "the release manifest has no \"version\"" },
        { "odd version", R"({"version":"1.2","platforms":{}})", "the release manifest's version: \"1.2\" is not a semantic version" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        update_test::write_file(server().www() / "latest.json", c.manifest);
        auto update = platform::updater::Updater::create(config())->check();
        ASSERT_FALSE(update);
        EXPECT_NE(update.error().message().find(c.error), std::string::npos) << update.error().message();
    }

    auto http_endpoint = platform::updater::Updater::create(config("http://127.0.0.1:1/latest.json"));
    ASSERT_FALSE(http_endpoint);
    EXPECT_EQ(http_endpoint.error().message(), "the update endpoint http://127.0.0.1:1/latest.json is not an HTTPS address");

    auto missing = platform::updater::Updater::create(config(server().url("missing.json")))->check();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("could not fetch the release manifest"), std::string::npos) << missing.error().message();
}

TEST_F(Updater, refuses_a_server_its_trust_store_does_not_vouch_for)
{
    server().publish({ .version = "1.2.0" });
    update_test::ScopedEnvironment other_ca("CURL_CA_BUNDLE", server().untrusted_ca().c_str());
    auto update = platform::updater::Updater::create(config())->check();
    ASSERT_FALSE(update);
    EXPECT_NE(update.error().message().find("could not fetch the release manifest"), std::string::npos) << update.error().message();
}
