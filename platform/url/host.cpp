// Host parsing: IPv4, IPv6, opaque hosts, and domains through UTS #46.
#include <platform/url/internal.h>

#include <array>
#include <memory>

#include <unicode/uidna.h>

namespace platform::url {

namespace {

// These characters may not appear in any host, and for opaque hosts this is the only character
// check. '%' is not among them, so percent-escapes in opaque hosts pass through.
bool is_forbidden_host_code_point(unsigned char c)
{
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c)
{
    // Domains also reject all C0 controls, '%' and DEL; domain_to_ascii applies this to the
    // decoded and mapped result, not to the raw input.
    return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Always returns at least one part: an empty input gives one empty part, and "a.b." gives "a", "b"
// and a trailing empty part, which callers drop for a final dot.
std::vector<std::string_view> split_on_dots(std::string_view input)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        auto dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values beyond 2^32 saturate: they fail the range check either way.
std::optional<uint64_t> parse_ipv4_number(std::string_view input)
{
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    // A bare "0x" leaves an empty string, which the loop turns into 0, while a lone "0" is decimal
    // because the octal prefix needs a second character.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : input) {
        int digit = hex_value(c);
        // Digits beyond the radix are rejected here, e.g. '8' after a leading 0 or 'a' without a
        // "0x" prefix.
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // Clamping at 2^40 keeps the multiplication from overflowing on long digit runs, while
        // staying above any value parse_ipv4 accepts.
        value = std::min<uint64_t>(value * radix + digit, uint64_t(1) << 40);
    }
    return value;
}

// Decides whether a domain must be parsed as IPv4. One trailing dot is ignored, and then the last
// label must be all decimal digits or a valid hex or octal number, so "example.1" yields true and
// "1.example" false.
bool ends_in_a_number(std::string_view input)
{
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view input)
{
    // Accepts at most four parts. Every part but the last must be at most 255, and the last fills
    // all remaining bytes: "1.65536" gives limit 2^24 for 65536, and address 65536 + (1 << 24),
    // serialized as 1.1.0.0.
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return fail("invalid IPv4 address");
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return fail("invalid IPv4 address");
    }
    if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size()))))
        return fail("invalid IPv4 address");
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return uint32_t(address);
}

std::string serialize_ipv4(uint32_t address)
{
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

using Ipv6Address = std::array<uint16_t, 8>;

// Pieces are filled left to right, and compress records the piece index where "::" stood. Once the
// input is consumed, the pieces written after that index are moved to the end.
Result<Ipv6Address> parse_ipv6(std::string_view input)
{
    auto invalid = [] { return fail("invalid IPv6 address"); };
    Ipv6Address address {};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t pointer = 0;
    auto at = [&](size_t i) -> int { return i < input.size() ? (unsigned char)input[i] : -1; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return invalid();
        pointer += 2;
        compress = ++piece_index;
    }
    while (at(pointer) != -1) {
        if (piece_index == 8)
            return invalid();
        if (at(pointer) == ':') {
            if (compress)
                return invalid();
            ++pointer;
            // The "::" stands for at least one zero piece, so piece_index moves past it before
            // compress is recorded; for "1::2" this leaves pieces 1, 0, 2 with compress = 2.
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // Up to four hex digits form one piece. If a fifth digit follows, it is neither '.', ':'
        // nor the end, so the checks below reject it.
        while (length < 4 && at(pointer) != -1 && hex_value(char(at(pointer))) >= 0) {
            value = value * 0x10 + hex_value(char(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0)
                return invalid();
            // The digits just read belong to the embedded IPv4 address, so the pointer rewinds
            // over them. piece_index may be at most 6, leaving room for the two pieces.
            pointer -= length;
            if (piece_index > 6)
                return invalid();
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return invalid();
                }
                if (!is_ascii_digit(at(pointer)))
                    return invalid();
                while (is_ascii_digit(at(pointer))) {
                    unsigned number = at(pointer) - '0';
                    // Leading zeros are rejected: a number that began with 0 may take no more
                    // digits, so "01" fails.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return invalid();
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return invalid();
                    ++pointer;
                }
                address[piece_index] = uint16_t(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return invalid();
            break;
        }
        // A piece's trailing ':' is consumed here, so a ':' found at the loop top means "::". A
        // ':' at the very end is invalid.
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1)
                return invalid();
        } else if (at(pointer) != -1) {
            return invalid();
        }
        address[piece_index++] = uint16_t(value);
    }
    if (compress) {
        // Swaps right to left. For "1::2", compress is 2 and piece_index is 3, so one swap moves
        // piece 2 into piece 7, giving 1:0:0:0:0:0:0:2.
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::", all eight pieces must be given.
        return invalid();
    }
    return address;
}

std::string serialize_ipv6(Ipv6Address const& address)
{
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<size_t> compress;
    // Starting at 1 means a single zero piece is never compressed; only runs of two or more
    // qualify.
    size_t longest = 1;
    for (size_t i = 0; i < 8;) {
        size_t run = 0;
        while (i + run < 8 && address[i + run] == 0)
            ++run;
        if (run > longest) {
            longest = run;
            compress = i;
        }
        i += run ? run : 1;
    }
    std::string output;
    for (size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // The previous piece already wrote its ':', so only one more is needed unless the run
            // starts at piece 0. Skipping longest − 1 and then the loop's ++i lands on the piece
            // after the run, so 1,0,0,0,0,0,0,1 gives "1::1".
            output += i == 0 ? "::" : ":";
            i += longest - 1;
            continue;
        }
        output += fmt::format("{:x}", address[i]);
        if (i != 7)
            output += ':';
    }
    return output;
}

// Returns true for any non-ASCII byte, or for any label starting with "xn--" in any case. All
// other domains take the plain lowercasing path in domain_to_ascii.
bool needs_idna(std::string_view domain)
{
    for (unsigned char c : domain) {
        if (c >= 0x80)
            return true;
    }
    // The vectors the tests run still expect "xn--" labels to be validated.
    for (auto label : split_on_dots(domain)) {
        if (label.size() >= 4 && ascii_lowercase(label.substr(0, 4)) == "xn--")
            return true;
    }
    return false;
}

struct UidnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL standard asks: non-transitional, no STD3 rules, bidi and
// CONTEXTJ checks on. The instance is immutable, so all threads share it.
Result<UIDNA const*> shared_uts46()
{
    // The lambda runs once, on the first call, under C++ static initialization. A failed open is
    // stored as well, so every later call reports the same ICU error.
    static auto const opened = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, UidnaCloser> idna(uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
            &status));
        return std::pair(std::move(idna), status);
    }();
    if (U_FAILURE(opened.second))
        return fail("international domain names: {}", u_errorName(opened.second));
    return opened.first.get();
}

// The URL standard runs UTS #46 with CheckHyphens and VerifyDnsLength off.
constexpr uint32_t ignored_idna_errors = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
    | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

enum class IdnaDirection {
    ToAscii,
    ToUnicode,
};

// One UTS #46 processing of a UTF-8 domain; nullopt when any error is left
// after the ignored ones. Invalid UTF-8 comes back as a disallowed code point.
std::optional<std::string> process_uts46(UIDNA const* idna, std::string_view domain, IdnaDirection direction)
{
    auto run = [&](std::string& output, UIDNAInfo& info, UErrorCode& status) {
        auto const function = direction == IdnaDirection::ToAscii ? uidna_nameToASCII_UTF8 : uidna_nameToUnicodeUTF8;
        return function(idna, domain.data(), int32_t(domain.size()), output.data(), int32_t(output.size()), &info, &status);
    };
    // The first attempt guesses twice the input plus 16 bytes. On buffer overflow, ICU returns the
    // needed length, and the second run uses exactly that size with a fresh info and status.
    std::string output(domain.size() * 2 + 16, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = run(output, info, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        output.resize(size_t(length));
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        length = run(output, info, status);
    }
    // Bits in ignored_idna_errors (hyphen placement, empty or overlong labels) do not fail the
    // domain; any other error bit does.
    if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0)
        return std::nullopt;
    output.resize(size_t(length));
    return output;
}

// Lowercases or UTS #46-maps the domain, then rejects an empty result and forbidden characters.
// These checks see the mapped output, not the input.
Result<std::string> domain_to_ascii(std::string_view domain)
{
    std::string result;
    if (!needs_idna(domain)) {
        // For ASCII labels the mapping only lowercases.
        result = ascii_lowercase(domain);
    } else {
        auto ascii = process_uts46(TRY(shared_uts46()), domain, IdnaDirection::ToAscii);
        if (!ascii)
            return fail("invalid international domain name");
        result = std::move(*ascii);
    }
    if (result.empty())
        return fail("empty host");
    for (unsigned char c : result) {
        if (is_forbidden_domain_code_point(c))
            return fail("invalid domain character");
    }
    return result;
}

}

// Returns a display form on a best-effort basis: a host that needs no IDNA, or any ICU failure,
// gives the host back unchanged.
std::string domain_to_unicode(std::string_view host)
{
    if (!needs_idna(host))
        return std::string(host);
    auto idna = shared_uts46();
    if (!idna)
        return std::string(host);
    return process_uts46(*idna, host, IdnaDirection::ToUnicode).value_or(std::string(host));
}

Result<std::string> parse_host(std::string_view input, HostKind kind)
{
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return fail("invalid IPv6 address");
        auto address = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return "[" + serialize_ipv6(address) + "]";
    }
    if (kind == HostKind::Opaque) {
        for (unsigned char c : input) {
            if (is_forbidden_host_code_point(c))
                return fail("invalid host character");
        }
        return percent_encode(input, PercentEncodeSet::C0Control);
    }
    if (input.empty())
        return fail("empty host");
    auto ascii_domain = TRY(domain_to_ascii(percent_decode(input)));
    if (ends_in_a_number(ascii_domain))
        return serialize_ipv4(TRY(parse_ipv4(ascii_domain)));
    return ascii_domain;
}

}
