/*
 * Parses version text such as "1.2.3-rc.1+build.5" into numeric major, minor and patch with
 * pre-release and build parts, and formats it back. Build metadata is split off at the first '+',
 * then pre-release at the first '-' of what remains, and the core must hold two dots.
 */
#include <desktop/config/semantic_version.h>

#include <optional>

namespace desktop::config {

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<uint64_t> parse_number(std::string_view text)
{
    // "0" passes but "01" fails. More than 19 digits is refused so stoull cannot overflow: the
    // 19-digit maximum, 9999999999999999999, is below 2^64.
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 19)
        return std::nullopt;
    return std::stoull(std::string(text));
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// where `numeric_without_leading_zero` asks for it (pre-release, not build).
bool is_identifier_list(std::string_view text, bool numeric_without_leading_zero)
{
    size_t start = 0;
    while (true) {
        // An empty identifier, as in "a..b", a trailing dot or empty text, fails.
        auto end = text.find('.', start);
        auto identifier = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (identifier.empty()
            || identifier.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") != std::string_view::npos)
            return false;
        // Leading zeros in numeric identifiers are refused only for pre-release, so build "01"
        // passes.
        if (numeric_without_leading_zero && is_digits(identifier) && identifier.size() > 1 && identifier[0] == '0')
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

}

platform::Result<SemanticVersion> SemanticVersion::parse(std::string_view text)
{
    auto invalid = [text] { return platform::fail("\"{}\" is not a semantic version", text); };
    SemanticVersion version;
    auto rest = text;
    // Splitting at '+' first keeps a hyphen inside build metadata, as in "1.0.0+exp-sha", in the
    // build part.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (!is_identifier_list(rest.substr(plus + 1), false))
            return invalid();
        version.build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
    }
    // Hyphens are allowed in identifiers, so "1.0.0-alpha-1" gives pre-release "alpha-1".
    if (auto minus = rest.find('-'); minus != std::string_view::npos) {
        if (!is_identifier_list(rest.substr(minus + 1), true))
            return invalid();
        version.pre_release = rest.substr(minus + 1);
        rest = rest.substr(0, minus);
    }
    auto first_dot = rest.find('.');
    auto second_dot = first_dot == std::string_view::npos ? first_dot : rest.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos)
        return invalid();
    auto major = parse_number(rest.substr(0, first_dot));
    auto minor = parse_number(rest.substr(first_dot + 1, second_dot - first_dot - 1));
    auto patch = parse_number(rest.substr(second_dot + 1));
    if (!major || !minor || !patch)
        return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string SemanticVersion::to_string() const
{
    auto text = fmt::format("{}.{}.{}", major, minor, patch);
    // Parsing never stores an empty pre-release after a '-', so skipping empty parts round-trips.
    if (!pre_release.empty())
        text += "-" + pre_release;
    if (!build.empty())
        text += "+" + build;
    return text;
}

}
