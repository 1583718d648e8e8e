#include <platform/url/url.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using platform::url::Url;

namespace {

// Vectors this parser does not pass, by input, with the reason.
std::map<std::string, std::string> const skipped_vectors = {
    { "ftp://%e2%98%83", "libidn2 keeps IDNA2008's ban on symbols such as U+2603 (NV8), which UTS #46 allows" },
    { "https://%e2%98%83", "libidn2 keeps IDNA2008's ban on symbols such as U+2603 (NV8), which UTS #46 allows" },
};

// The vectors are JavaScript strings, some with lone surrogates, which a URL
// parser receives as U+FFFD; JSON parsers refuse them, so swap them first.
std::string replace_lone_surrogates(std::string const& json)
{
    auto code_unit_at = [&](size_t i) -> int {
        if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u')
            return -1;
        return std::stoi(json.substr(i + 2, 4), nullptr, 16);
    };
    auto is_high = [](int unit) { return unit >= 0xd800 && unit <= 0xdbff; };
    auto is_low = [](int unit) { return unit >= 0xdc00 && unit <= 0xdfff; };
    std::string output;
    for (size_t i = 0; i < json.size();) {
        if (json[i] != '\\') {
            output += json[i++];
            continue;
        }
        int unit = code_unit_at(i);
        if (is_high(unit) && is_low(code_unit_at(i + 6))) {
            output += json.substr(i, 12);
            i += 12;
        } else if (is_high(unit) || is_low(unit)) {
            output += "\\uFFFD";
            i += 6;
        } else {
            output += json.substr(i, 2); // any other escape, an escaped backslash too
            i += 2;
        }
    }
    return output;
}

std::string search_of(Url const& url)
{
    return url.query() && !url.query()->empty() ? "?" + *url.query() : "";
}

std::string hash_of(Url const& url)
{
    return url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "";
}

std::string host_of(Url const& url)
{
    if (!url.host())
        return "";
    return url.port() ? fmt::format("{}:{}", *url.host(), *url.port()) : *url.host();
}

}

TEST(Url, passes_the_web_platform_url_vectors)
{
    std::ifstream file(WPT_URL_TEST_DATA);
    ASSERT_TRUE(file) << WPT_URL_TEST_DATA;
    std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto vectors = nlohmann::json::parse(replace_lone_surrogates(json));

    size_t run = 0;
    size_t skipped = 0;
    for (auto const& vector : vectors) {
        if (!vector.is_object())
            continue; // comments between the vectors
        auto input = vector["input"].get<std::string>();
        if (skipped_vectors.contains(input)) {
            ++skipped;
            continue;
        }
        SCOPED_TRACE("input: " + input + (vector["base"].is_string() ? "  base: " + vector["base"].get<std::string>() : ""));
        ++run;

        std::optional<Url> base;
        if (vector["base"].is_string()) {
            auto parsed_base = Url::parse(vector["base"].get<std::string>());
            if (!parsed_base) {
                EXPECT_TRUE(vector.contains("failure")) << "base does not parse: " << parsed_base.error().message();
                continue;
            }
            base = *parsed_base;
        }
        auto url = Url::parse(input, base ? &*base : nullptr);
        if (vector.contains("failure")) {
            EXPECT_FALSE(url) << "parsed as " << url->serialize();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "failed: " << url.error().message();
            continue;
        }
        EXPECT_EQ(url->serialize(), vector["href"]);
        EXPECT_EQ(url->scheme() + ":", vector["protocol"]);
        EXPECT_EQ(url->username(), vector["username"]);
        EXPECT_EQ(url->password(), vector["password"]);
        EXPECT_EQ(host_of(*url), vector["host"]);
        EXPECT_EQ(url->host().value_or(""), vector["hostname"]);
        EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", vector["port"]);
        EXPECT_EQ(url->path(), vector["pathname"]);
        EXPECT_EQ(search_of(*url), vector["search"]);
        EXPECT_EQ(hash_of(*url), vector["hash"]);
        if (vector.contains("origin")) {
            EXPECT_EQ(url->origin(), vector["origin"]);
        }
    }
    EXPECT_GT(run, 0u);
    EXPECT_EQ(skipped, skipped_vectors.size()) << "a skipped vector is no longer in the file";
}

TEST(Url, failures_carry_a_short_error_text)
{
    struct Case {
        std::string_view input;
        std::string_view error;
    };
    Case const cases[] = {
        { "", "relative URL without a base" },
        { "/streaming", "relative URL without a base" },
        { "http://[::1", "invalid IPv6 address" },
        { "https://example.net:99999/", "invalid port number" },
        { "https://user@/streaming", "missing host" },
        { "http://", "missing host" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().message(), c.error);
    }
}
