// What a release brings: its version text, and the minisign files (the
// update key and a release's signature) as their raw bytes, which the
// updater receives base64-encoded. A signature is checked against a fixed
// file and key, so that the fuzzer can reach every step of the check.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sodium.h>

#include <platform/base/unique_fd.h>
#include <platform/updater/minisign.h>
#include <platform/updater/updater.h>
#include <tests/support/temp_dir.h>

namespace fs = std::filesystem;
namespace minisign = platform::updater::minisign;

namespace {

// The key that signed `signed_bytes` (corpus/release holds the signature).
constexpr std::string_view public_key_file = "untrusted comment: minisign public key A7C880908F204347\n"
                                             "RWRHQyCPkIDIp+ElVj5ZEcqNwnpwMDn10pC+LEPdR4V1e0q2x8RdtbT0\n";
constexpr std::string_view signed_bytes = "release bytes\n";

std::string base64(std::string_view bytes)
{
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

struct SignedFile {
    test_support::TempDir folder { "quillane-fuzz-release" };
    fs::path path { folder.path() / "release" };
    platform::UniqueFd fd;
    minisign::PublicKey key;

    SignedFile()
    {
        std::ofstream(path, std::ios::binary) << signed_bytes;
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            std::abort();
        auto parsed = minisign::parse_public_key(base64(public_key_file));
        if (!parsed)
            std::abort();
        key = *parsed;
    }
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static SignedFile const file;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    (void)platform::updater::Version::parse(input);
    auto const encoded = base64(input);
    (void)minisign::parse_public_key(encoded);
    (void)minisign::verify_file(file.fd.get(), encoded, file.key);
    return 0;
}
