/*
 * A test release server built with openssl and minisign in a per-process temporary folder: a test
 * CA and a second CA, a loopback server certificate and two minisign key pairs. https_server.py
 * then runs as a child process serving the www folder. shared() builds it once; publish then
 * rewrites release.tar.gz and latest.json per test, signing the archive and optionally tampering
 * with the archive or signature afterwards. The child reports its port on its first output line.
 * The destructor closes the child's input pipe, reaps the child and deletes the folder.
 */
#pragma once
// A release server for the update tests: a test CA and a server certificate for
// 127.0.0.1, a minisign key pair (and another one), and an HTTPS server on
// loopback serving latest.json and release.tar.gz from a folder. One per test
// process; CURL_CA_BUNDLE points at its CA.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tests/support/files.h>

namespace update_test {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// std::system returns nonzero both for a failing command and when no shell could run; either case
// throws with the command text.
inline void run(std::string const& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Base64 with '=' padding: every 3 input bytes give 4 characters; a final single byte gives 2
// characters plus "==", and a final pair gives 3 plus "=".
inline std::string base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Packs up to three bytes into the low 24 bits; missing bytes stay zero and become padding
        // below.
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// Sets an environment variable for a scope; on destruction it restores the old value, or unsets
// the variable if none existed.
class ScopedEnvironment {
public:
    ScopedEnvironment(char const* name, char const* value)
        : m_name(name)
    {
        // The old value is copied, because the setenv below may change the storage getenv's
        // pointer refers to.
        if (char const* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnvironment()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

// The bundle an install replaces: a version file, and the Info.plist of the
// product that make_release.py's releases are for.
inline void write_running_bundle(fs::path const& bundle, std::string_view version)
{
    write_file(bundle / "Contents/version", version);
    write_file(bundle / "Contents/Info.plist",
        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>CFBundleIdentifier</key><string>io.quillane.desktop</string>"
                    "<key>CFBundleShortVersionString</key><string>{}</string></dict></plist>\n",
            version));
}

// Archive flips a bit of the archive after signing and TrustedComment edits the signature's
// trusted comment line; either leaves the signature not matching.
enum class Tamper { None, Archive, TrustedComment };

struct Release {
    std::string version { "1.2.0" };
    std::string kind { "good" }; // or a fault of make_release.py
    // When false, signs with minisign's -l, the legacy non-prehashed form.
    bool prehashed { true };
    // Signs with the second key pair, whose public key is not the one public_key() returns.
    bool other_key { false };
    Tamper tamper { Tamper::None };
    // Makes latest.json point at cut/release.tar.gz instead; redirect_to_http points it at
    // to-http/release.tar.gz.
    bool cut { false };
    bool redirect_to_http { false };
    std::string executable {}; // the bundle's program; a small script when empty
};

class UpdateServer {
public:
    // A function-local static: built on first call, once per process, and destroyed at exit, where
    // its destructor stops the server.
    static UpdateServer& shared()
    {
        static UpdateServer server;
        return server;
    }

    fs::path const& www() const { return m_www; }
    // Every URL is on loopback at the port the child reported.
    std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}/{}", m_port, path); }
    std::string const& public_key() const { return m_public_key; }
    // Signed by the second CA, which CURL_CA_BUNDLE does not name.
    fs::path untrusted_ca() const { return m_folder / "other-ca.crt"; }

    // Empties and recreates a subfolder of the server's folder, so each call starts from an empty
    // folder.
    fs::path fresh_folder(std::string_view name) const
    {
        auto path = m_folder / name;
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }

    // Writes release.tar.gz and a latest.json that offers it.
    void publish(Release const& release) const
    {
        auto archive = m_www / "release.tar.gz";
        auto signature = m_folder / "release.minisig";
        // The archive is built before signing, so the signature covers it.
        run(fmt::format("'{}/make_release.py' '{}' '{}' '{}' '{}'", UPDATER_FIXTURES, archive.string(), release.version, release.kind, release.executable));
        run(fmt::format("minisign -S -q {} -s '{}' -m '{}' -x '{}' -t 'Zelvora {}' </dev/null >/dev/null", release.prehashed ? "" : "-l",
            (m_folder / (release.other_key ? "other.sec" : "key.sec")).string(), archive.string(), signature.string(), release.version));
        auto signature_text = read_file(signature);
        if (release.tamper == Tamper::Archive) {
            auto bytes = read_file(archive);
            // Flips the lowest bit of the middle byte after signing; for example, a byte 0x41
            // becomes 0x40.
            bytes[bytes.size() / 2] ^= 0x01;
            write_file(archive, bytes);
        } else if (release.tamper == Tamper::TrustedComment) {
            auto at = signature_text.find("\ntrusted comment: ");
            // Inserts " (altered)" at the end of the trusted comment line, just before its
            // newline.
            signature_text.insert(signature_text.find('\n', at + 1), " (altered)");
        }
        // latest.json carries the URL for the chosen path and the whole signature file as base64;
        // the doubled braces are fmt's escape for literal braces.
        write_file(m_www / "latest.json",
            fmt::format(R"({{"version":"{}","notes":"Fixes","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                release.version, url(release.cut ? "cut/release.tar.gz" : release.redirect_to_http ? "to-http/release.tar.gz" : "release.tar.gz"), base64(signature_text)));
    }

    ~UpdateServer()
    {
        // Closing the write end gives the child end-of-file on its standard input before waitpid
        // reaps it.
        if (m_server_input >= 0)
            ::close(m_server_input);
        if (m_server > 0)
            ::waitpid(m_server, nullptr, 0);
        std::error_code ignored;
        // Uses the error_code overload, so a failed removal does not throw out of the destructor.
        fs::remove_all(m_folder, ignored);
    }

private:
    // The folder name carries the pid, so separate test processes do not share files; a folder
    // already there under that name is removed first.
    UpdateServer()
        : m_folder(fs::temp_directory_path() / fmt::format("update-server-{}", ::getpid()))
        , m_www(m_folder / "www")
    {
        fs::remove_all(m_folder);
        fs::create_directories(m_www);
        auto in = [&](std::string_view name) { return (m_folder / name).string(); };
        auto const ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run(fmt::format("openssl req -x509 {} -keyout '{}' -out '{}' -days 2 -subj '/CN=Update Test CA' 2>/dev/null", ec, in("ca.key"), in("ca.crt")));
        run(fmt::format("openssl req -x509 {} -keyout '{}' -out '{}' -days 2 -subj '/CN=Other CA' 2>/dev/null", ec, in("other-ca.key"), in("other-ca.crt")));
        write_file(in("san.ext"), "subjectAltName=IP:127.0.0.1\n");
        run(fmt::format("openssl req -new {} -keyout '{}' -out '{}' -subj '/CN=127.0.0.1' 2>/dev/null", ec, in("server.key"), in("server.csr")));
        run(fmt::format("openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -CAcreateserial -out '{}' -days 2 -extfile '{}' 2>/dev/null",
            in("server.csr"), in("ca.crt"), in("ca.key"), in("server.crt"), in("san.ext")));
        // -W makes keys without a password, so signing reads no input.
        run(fmt::format("minisign -G -W -q -p '{}' -s '{}' >/dev/null", in("key.pub"), in("key.sec")));
        run(fmt::format("minisign -G -W -q -p '{}' -s '{}' >/dev/null", in("other.pub"), in("other.sec")));
        // public_key is the whole key.pub file encoded as base64, not just its key line.
        m_public_key = base64(read_file(in("key.pub")));
        ::setenv("CURL_CA_BUNDLE", in("ca.crt").c_str(), 1);
        start_server(in("server.crt"), in("server.key"));
    }

    void start_server(std::string const& cert, std::string const& key)
    {
        int input[2];
        int output[2];
        // O_CLOEXEC keeps these ends out of other programs; dup2 clears the flag on its copies, so
        // the child's stdin and stdout survive execlp.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        auto script = fmt::format("{}/https_server.py", UPDATER_FIXTURES);
        m_server = ::fork();
        if (m_server == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execlp("python3", "python3", script.c_str(), m_www.c_str(), cert.c_str(), key.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        // The write end stays open for the server's lifetime; the child's stdin ends only when the
        // destructor closes it.
        m_server_input = input[1];
        std::string port;
        char c;
        // Reads the child's first output line byte by byte; std::stoi throws if that line is empty
        // or not a number.
        while (::read(output[0], &c, 1) == 1 && c != '\n')
            port += c;
        ::close(output[0]);
        m_port = std::stoi(port);
    }

    fs::path m_folder;
    fs::path m_www;
    std::string m_public_key;
    // Stays -1 until fork succeeds; the destructor waits only for a positive pid.
    pid_t m_server { -1 };
    int m_server_input { -1 };
    int m_port { 0 };
};

}
