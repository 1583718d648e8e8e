/*
 * Reads minisign public keys and checks a downloaded file against a minisign signature using
 * libsodium's Ed25519. Both the key and the signature arrive as base64 of the whole minisign file;
 * decode_base64 and lines_of turn that into lines, which the parsers pick apart by position.
 * verify_file first matches the key id, then verifies the file's signature, reading the file
 * through read_blocks, and finally verifies the global signature that binds the trusted comment to
 * that signature.
 */
#include <platform/updater/minisign.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <unistd.h>

#include <sodium.h>

namespace platform::updater::minisign {

namespace {

Result<std::string> decode_base64(std::string_view text, std::string_view what)
{
    // Decoded base64 is never longer than its text, so a buffer of the text's size suffices. The
    // ignored whitespace lets the text wrap over several lines.
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
            " \t\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return fail("{} is not valid base64", what);
    bytes.resize(length);
    return bytes;
}

// Splits on \n and drops one trailing \r per line. A final newline adds no empty line: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool init_sodium()
{
    // libsodium must be initialised before its functions are used; the result is kept, so
    // initialisation runs once per process.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

// Reads the whole file from its start, whatever its offset.
Result<> read_blocks(int fd, std::function<void(unsigned char const*, size_t)> const& consume)
{
    std::vector<unsigned char> buffer(1 << 16);
    off_t offset = 0;
    while (true) {
        // pread with an explicit offset neither uses nor moves the descriptor's own offset, so a
        // file just written to its end can still be read from byte 0.
        auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("could not read the downloaded release: {}", std::strerror(errno));
        if (n == 0)
            return {};
        consume(buffer.data(), static_cast<size_t>(n));
        offset += n;
    }
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

}

std::string key_id_text(std::array<unsigned char, 8> const& id)
{
    // Stored little-endian; shown as one 64-bit number.
    std::string text;
    // Bytes are printed from last to first: id bytes 01 02 … 08 give "0807060504030201".
    for (size_t i = id.size(); i-- > 0;)
        text += fmt::format("{:02X}", id[i]);
    return text;
}

Result<PublicKey> parse_public_key(std::string_view base64_file)
{
    auto file = TRY(decode_base64(base64_file, "the update public key"));
    auto lines = lines_of(file);
    std::string_view key_line;
    // Two forms are accepted: a comment line followed by the key line, or a single key line with
    // no comment.
    if (lines.size() >= 2 && lines[0].starts_with(untrusted_prefix))
        key_line = lines[1];
    else if (lines.size() == 1 && !lines[0].starts_with(untrusted_prefix))
        key_line = lines[0];
    else
        return fail("the update public key is not a minisign public-key file");
    auto key = TRY(decode_base64(key_line, "the update public key's key line"));
    // A key line decodes to 42 bytes: the algorithm "Ed", the 8-byte key id, then the 32-byte
    // Ed25519 key.
    if (key.size() != 2 + 8 + 32 || key.compare(0, 2, "Ed") != 0)
        return fail("the update public key is not an Ed25519 minisign key");
    PublicKey result;
    std::memcpy(result.key_id.data(), key.data() + 2, 8);
    std::memcpy(result.key.data(), key.data() + 10, 32);
    return result;
}

Result<std::string> verify_file(int file_fd, std::string_view base64_signature_file, PublicKey const& key)
{
    if (!init_sodium())
        return fail("the signature check could not start: libsodium failed to initialise");
    auto file = TRY(decode_base64(base64_signature_file, "the release signature"));
    auto lines = lines_of(file);
    // The file's lines are read by position: untrusted comment, signature, trusted comment, global
    // signature. Any further lines are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail("the release signature is not a minisign signature file");
    auto signature = TRY(decode_base64(lines[1], "the release signature's signature line"));
    auto global_signature = TRY(decode_base64(lines[3], "the release signature's global signature"));
    // The signature line is 74 bytes: 2 algorithm bytes, 8 key-id bytes and a 64-byte Ed25519
    // signature. The global signature is the bare 64 bytes.
    if (signature.size() != 2 + 8 + crypto_sign_BYTES || global_signature.size() != crypto_sign_BYTES)
        return fail("the release signature has the wrong size");

    auto algorithm = std::string_view(signature).substr(0, 2);
    bool prehashed = algorithm == "ED";
    if (!prehashed && algorithm != "Ed")
        return fail("the release signature uses an unknown algorithm \"{}\"", algorithm);
    std::array<unsigned char, 8> key_id;
    std::memcpy(key_id.data(), signature.data() + 2, 8);
    // Checked before the file is read, so a release signed by another key is reported by its key
    // id rather than as a bad signature.
    if (key_id != key.key_id)
        return fail("the release is signed with key {}, not with the configured key {}", key_id_text(key_id), key_id_text(key.key_id));
    auto const* sig = reinterpret_cast<unsigned char const*>(signature.data() + 10);

    bool verified = false;
    if (prehashed) {
        crypto_generichash_state state;
        // BLAKE2b with its 64-byte output, the hash that the "ED" form signs.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        TRY(read_blocks(file_fd, [&](unsigned char const* block, size_t size) { crypto_generichash_update(&state, block, size); }));
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash_final(&state, digest.data(), digest.size());
        verified = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data()) == 0;
    } else {
        // The unhashed form needs the whole file in memory for a single verification call.
        std::vector<unsigned char> content;
        TRY(read_blocks(file_fd, [&](unsigned char const* block, size_t size) { content.insert(content.end(), block, block + size); }));
        verified = crypto_sign_verify_detached(sig, content.data(), content.size(), key.key.data()) == 0;
    }
    if (!verified)
        return fail("the release's signature does not verify with the configured key: the download was altered or signed by another key");

    auto trusted_comment = lines[2].substr(trusted_prefix.size());
    // The global signature covers the 64 signature bytes followed by the trusted comment text
    // after its prefix, so altering either the comment or the signature fails here.
    std::string signed_comment(reinterpret_cast<char const*>(sig), crypto_sign_BYTES);
    signed_comment.append(trusted_comment);
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(global_signature.data()),
            reinterpret_cast<unsigned char const*>(signed_comment.data()), signed_comment.size(), key.key.data())
        != 0)
        return fail("the release signature's trusted comment does not verify: it was altered");
    return std::string(trusted_comment);
}

}
