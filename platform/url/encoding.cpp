// Percent-encoding and the ASCII helpers that host and URL parsing share.
#include <platform/url/internal.h>

namespace platform::url {

namespace {

// Decides per byte whether percent_encode escapes it. C0 controls, DEL and every byte above 0x7e
// are in all six sets, and each set adds its own ASCII characters on top; Path extends Query, and
// Userinfo extends Path.
bool in_encode_set(unsigned char c, PercentEncodeSet set)
{
    if (c <= 0x1f || c > 0x7e)
        return true;
    auto in_query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
    auto in_path = [&] { return in_query() || c == '?' || c == '`' || c == '{' || c == '}'; };
    switch (set) {
    case PercentEncodeSet::C0Control:
        return false;
    case PercentEncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::Query:
        return in_query();
    case PercentEncodeSet::SpecialQuery:
        return in_query() || c == '\'';
    case PercentEncodeSet::Path:
        return in_path();
    case PercentEncodeSet::Userinfo:
        return in_path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@'
            || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

}

// Only A–Z change, so the bytes of non-ASCII UTF-8 sequences pass through untouched.
std::string ascii_lowercase(std::string_view input)
{
    std::string output(input);
    for (char& c : output) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return output;
}

std::string percent_decode(std::string_view input)
{
    std::string output;
    output.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // A '%' is decoded only when two hex digits follow it, so "%4" or "%zz" are copied
        // literally; "a%41b" gives "aAb".
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
            output += char(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            output += input[i];
        }
    }
    return output;
}

std::string percent_encode(std::string_view input, PercentEncodeSet set)
{
    std::string output;
    output.reserve(input.size());
    for (unsigned char c : input) {
        // Each escaped byte becomes three characters with uppercase hex, e.g. a space under the
        // Path set gives "%20".
        if (in_encode_set(c, set))
            output += fmt::format("%{:02X}", c);
        else
            output += char(c);
    }
    return output;
}

}
