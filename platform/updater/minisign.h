#pragma once
// Minisign signatures, checked with libsodium. Internal to the update component.

#include <platform/base/error.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::updater::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id {};
    std::array<unsigned char, 32> key {};
};

// The key from the base64 text of a public-key file (an "untrusted comment:"
// line, then the key line), or from the key line alone.
Result<PublicKey> parse_public_key(std::string_view base64_file);

// Checks the file open at `file_fd` (read from its start) against the base64
// text of a signature file: the key id, the signature ("Ed": over the file;
// "ED": over its BLAKE2b-512) and the global signature over signature and
// trusted comment. Returns the trusted comment.
Result<std::string> verify_file(int file_fd, std::string_view base64_signature_file, PublicKey const&);

// "F7F7B0288C4158F7", as the signing tool prints key ids.
std::string key_id_text(std::array<unsigned char, 8> const&);

}
