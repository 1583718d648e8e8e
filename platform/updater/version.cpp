/*
 * Reads semantic version text into three numbers and a list of pre-release identifiers, and orders
 * two versions. parse cuts build metadata at the first '+', then the pre-release at the first '-'
 * of the rest, and needs exactly three dot-separated numbers without leading zeros. Build
 * identifiers are checked but not kept, which is why the ordering ignores them. Versions compare
 * by their numbers, then identifier by identifier through the pre-release.
 */
#include <platform/updater/updater.h>

#include <algorithm>
#include <charconv>

namespace platform::updater {

namespace {

// Unlike is_number this allows leading zeros, so "007" counts as numeric when comparing or when
// checking a pre-release.
bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// No leading zeros, as semantic versioning says.
bool is_number(std::string_view text) { return is_digits(text) && (text.size() == 1 || text[0] != '0'); }

std::optional<uint64_t> numeric_part(std::string_view text)
{
    if (!is_number(text))
        return std::nullopt;
    uint64_t value = 0;
    // Above 18446744073709551615 from_chars reports out of range, so such a part is refused.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Empty parts are kept: "1..2" gives "1", "", "2", and "" gives one empty part, which every caller
// then refuses.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

}

Result<Version> Version::parse(std::string_view text)
{
    // Quoted and escaped: a newline in it would split the log line.
    auto invalid = [&] { return fail("{:?} is not a semantic version", text); };
    auto core = text;
    std::optional<std::string_view> pre_release;
    std::string_view build;
    // Only the first '+' splits, so in "1.0.0+a+b" the build is "a+b", refused because '+' is not
    // an identifier character.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        for (auto identifier : split(build, '.'))
            if (!is_identifier(identifier))
                return invalid();
    }
    // Identifiers may hold '-', so "1.0.0-rc-1" has the pre-release "rc-1".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre_release = core.substr(dash + 1);
        core = core.substr(0, dash);
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3)
        return invalid();
    Version version;
    uint64_t* fields[] = { &version.major, &version.minor, &version.patch };
    for (size_t i = 0; i < 3; ++i) {
        auto value = numeric_part(numbers[i]);
        if (!value)
            return invalid();
        *fields[i] = *value;
    }
    if (pre_release) {
        for (auto identifier : split(*pre_release, '.')) {
            // Numeric identifiers have no bound: they are compared as text, by length, then digits.
            if (!is_identifier(identifier) || (is_digits(identifier) && !is_number(identifier)))
                return invalid();
            version.pre_release.emplace_back(identifier);
        }
    }
    return version;
}

std::strong_ordering operator<=>(Version const& a, Version const& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A pre-release ranks below its release.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
        auto const& x = a.pre_release[i];
        auto const& y = b.pre_release[i];
        bool x_numeric = is_digits(x);
        bool y_numeric = is_digits(y);
        std::strong_ordering order = std::strong_ordering::equal;
        // With no leading zeros a longer numeric identifier is the larger number: "9" ranks below
        // "10".
        if (x_numeric && y_numeric)
            order = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
        else if (x_numeric != y_numeric)
            order = x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = x <=> y;
        if (order != 0)
            return order;
    }
    // When every shared identifier is equal, the longer list ranks higher: "1.0.0-alpha" below
    // "1.0.0-alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}
