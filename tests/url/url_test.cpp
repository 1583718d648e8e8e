/*
 * Checks Url::parse against a JSON file of test vectors, the way international hosts are mapped,
 * how domain_to_unicode displays a host, and the short texts that failures carry. The helpers
 * rebuild the vectors' host, search and hash strings from Url's optional accessors, so an absent
 * part and an empty one give the same empty string. The vector file is cleaned of lone surrogate
 * escapes before nlohmann::json parses it.
 */
#include <platform/url/url.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using platform::url::Url;

namespace {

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
        // Characters outside escapes are copied one at a time; escapes are handled whole.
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
    // A query that is present but empty gives "" like an absent one, which is how the vectors
    // write search.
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
    // Port is shown only when the Url keeps one.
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
    for (auto const& vector : vectors) {
        // Non-object entries are strings, not vectors.
        if (!vector.is_object())
            continue; // comments between the vectors
        auto input = vector["input"].get<std::string>();
        // The trace adds the base only when the vector has one.
        SCOPED_TRACE("input: " + input + (vector["base"].is_string() ? "  base: " + vector["base"].get<std::string>() : ""));
        ++run;

        std::optional<Url> base;
        if (vector["base"].is_string()) {
            auto parsed_base = Url::parse(vector["base"].get<std::string>());
            // A base that fails to parse is acceptable only in a vector that expects failure; the
            // vector is then finished either way.
            if (!parsed_base) {
                EXPECT_TRUE(vector.contains("failure")) << "base does not parse: " << parsed_base.error().message();
                continue;
            }
            base = *parsed_base;
        }
        // With no base string, nullptr makes input parse as an absolute URL.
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
        // The vectors' protocol field includes the trailing colon.
        EXPECT_EQ(url->scheme() + ":", vector["protocol"]);
        EXPECT_EQ(url->username(), vector["username"]);
        EXPECT_EQ(url->password(), vector["password"]);
        EXPECT_EQ(host_of(*url), vector["host"]);
        EXPECT_EQ(url->host().value_or(""), vector["hostname"]);
        EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", vector["port"]);
        EXPECT_EQ(url->path(), vector["pathname"]);
        EXPECT_EQ(search_of(*url), vector["search"]);
        EXPECT_EQ(hash_of(*url), vector["hash"]);
        // Origin is compared only for vectors that give one.
        if (vector.contains("origin")) {
            EXPECT_EQ(url->origin(), vector["origin"]);
        }
    }
    // Guards against a file that parses but holds no vectors, which would otherwise pass silently.
    EXPECT_GT(run, 0u);
}

// Hosts a browser's URL parser accepts that IDNA2008's stricter rules refuse,
// and the refusals that stay.
TEST(Url, maps_international_domains_as_browsers_do)
{
    struct Case {
        std::string_view input;
        std::string_view host; // empty: refused
        std::string_view error;
        char const* why;
    };
    // A label of "é" plus 70 "x" encodes to more than DNS's 63-byte label limit, yet it must be
    // accepted.
    std::string const long_label = "\u00e9" + std::string(70, 'x');
    std::string const long_input = "https://" + long_label + ".example/";
    std::string const long_host = "xn--" + std::string(70, 'x') + "-9cg.example";
    Case const cases[] = {
        { "https://\u00c9XAMPLE.com/", "xn--xample-9ua.com", "", "upper case maps before encoding" },
        { "https://a\u2603b.example/", "xn--ab-fsx.example", "", "symbol" },
        { "https://a\U0001F600b.example/", "xn--ab-no82a.example", "", "emoji" },
        { "https://a\ua7c1b.example/", "xn--ab-c48h.example", "", "letter added in Unicode 14" },
        { "https://ab--c\u2603.example/", "xn--ab--c-nb1c.example", "", "hyphens in places 3 and 4" },
        { "https://-\u2603.example/", "xn----1xp.example", "", "leading hyphen" },
        { "https://\u2603-.example/", "xn----0xp.example", "", "trailing hyphen" },
        { long_input, long_host, "", "label longer than DNS allows" },
        { "https://\u05d0a.example/", "", "invalid international domain name", "right-to-left label that ends in a left-to-right letter" },
        { "https://xn--abc-.example/", "", "invalid international domain name", "xn-- label that decodes to ASCII" },
        { "https://a%ffb.example/", "", "invalid international domain name", "bytes that are not UTF-8" },
        { "https://a\uff05b.example/", "", "invalid domain character", "full-width percent sign maps to a forbidden one" },
        { "https://\u00ad/", "", "empty host", "soft hyphen maps to nothing" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        auto url = Url::parse(c.input);
        // An empty host column means the parse must fail with exactly the error text given.
        if (c.host.empty()) {
            ASSERT_FALSE(url) << "parsed as " << url->serialize();
            EXPECT_EQ(url.error().message(), c.error);
        } else {
            ASSERT_TRUE(url) << url.error().message();
            EXPECT_EQ(url->host(), c.host);
        }
    }
}

TEST(Url, shows_a_host_in_unicode_only_when_it_decodes_cleanly)
{
    struct Case {
        std::string_view host;
        std::string_view shown;
    };
    // The Unicode form is shown only when a xn-- label decodes to non-ASCII; a label that decodes
    // to ASCII or is not valid punycode comes back unchanged, as do plain, IPv4 and IPv6 hosts.
    Case const cases[] = {
        { "xn--n3h.example", "\u2603.example" },
        { "www.xn--xample-9ua.com", "www.\u00e9xample.com" },
        { "example.com", "example.com" },
        { "192.168.0.1", "192.168.0.1" },
        { "[::1]", "[::1]" },
        { "xn--abc-.example", "xn--abc-.example" }, // decodes to ASCII
        { "xn--a.example", "xn--a.example" }, // not valid punycode
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(platform::url::domain_to_unicode(c.host), c.shown);
    }
}

TEST(Url, failures_carry_a_short_error_text)
{
    struct Case {
        std::string_view input;
        std::string_view error;
    };
    // An empty input counts as a relative URL, and a host left empty after userinfo or after "//"
    // reports "missing host".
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
