#pragma once
// The self-update component: asks an HTTPS endpoint for the latest release,
// compares it with the running version, downloads it, checks its minisign
// signature against the configured public key, unpacks it and puts it in the
// place of the running application bundle.
//
// HTTPS only, with the system trust store (CURL_CA_BUNDLE or SSL_CERT_FILE name
// another one, as for other programs); nothing turns verification off.
// Nothing outside a private temporary folder is touched before the signature
// verifies, and a failed install leaves the running bundle as it was.
//
// Every call blocks the calling thread (network, disk); run it on a blocking
// pool. Every failure is an error whose message names its reason.

#include <platform/base/error.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::updater {

// The release target of this build: "linux-x86_64" here, "darwin-x86_64" on an Intel Mac.
std::string_view default_target();

struct Limits {
    uint64_t max_manifest_bytes { 1 << 20 };
    uint64_t max_download_bytes { 512ull << 20 };
    uint64_t max_unpacked_bytes { 2ull << 30 };
    uint64_t max_archive_entries { 100'000 };
    // What a bundle needs, with room to spare; deeper or longer paths only cost time.
    uint64_t max_path_bytes { 1024 };
    uint64_t max_path_depth { 64 };
    std::chrono::seconds connect_timeout { 30 };
    std::chrono::seconds manifest_timeout { 60 };
    std::chrono::seconds download_timeout { 30 * 60 };
    // A transfer slower than one byte a second for this long is given up.
    std::chrono::seconds stall_timeout { 60 };
};

struct Config {
    // HTTPS addresses of the release manifest, tried in order.
    std::vector<std::string> endpoints;
    // Base64 of a minisign public-key file.
    std::string pubkey;
    // The running version, a semantic version.
    std::string current_version;
    std::string target { default_target() };
    // The bundle to replace (a host path); by default the bundle that holds the
    // running executable in the system view.
    std::optional<std::filesystem::path> bundle;
    Limits limits {};
};

// Called with each received chunk's size and the expected total (0 if unknown).
using ChunkCallback = std::function<void(size_t chunk, uint64_t total)>;
using FinishedCallback = std::function<void()>;

class Updater;

// Something an install could not remove (an old copy of the bundle, a
// temporary folder), for the caller to report.
struct Leftover {
    std::filesystem::path path;
    Error reason;
};
struct Installed {
    std::vector<Leftover> leftovers;
};

// A newer release, as the manifest offers it.
class Update {
public:
    std::string const& current_version() const { return m_current_version; }
    std::string const& version() const { return m_version; }
    std::optional<std::string> const& notes() const { return m_notes; }
    std::optional<std::string> const& pub_date() const { return m_pub_date; }
    std::string const& download_url() const { return m_url; }

    // Downloads, verifies, unpacks and installs the release over the bundle
    // (its real path, whatever links lead to it). The new bundle's Info.plist
    // must name the version the manifest offers and the running bundle's
    // CFBundleIdentifier. From unpacking to the swap it holds the bundle's
    // install lock (platform/system): while another install holds it, this
    // one fails with "another install is running". Copies an earlier install
    // left beside the bundle are removed first.
    Result<Installed> download_and_install(ChunkCallback on_chunk, FinishedCallback on_finished) const;

private:
    friend class Updater;
    Update() = default;

    Config m_config;
    std::string m_current_version;
    std::string m_version;
    std::optional<std::string> m_notes;
    std::optional<std::string> m_pub_date;
    std::string m_url;
    std::string m_signature;
};

class Updater {
public:
    // Fails when there is no endpoint, an endpoint is not HTTPS, the key does
    // not decode or the current version is not a semantic version.
    static Result<Updater> create(Config);

    // Nothing when no newer release is offered. Endpoints are tried in order
    // until one answers with a readable manifest. Download folders that ended
    // installs of this user left in the temporary folder are removed first.
    Result<std::optional<Update>> check() const;

private:
    explicit Updater(Config config)
        : m_config(std::move(config))
    {
    }
    Config m_config;
};

// Semantic versions, ordered as semantic versioning says (build metadata ignored).
struct Version {
    uint64_t major { 0 };
    uint64_t minor { 0 };
    uint64_t patch { 0 };
    std::vector<std::string> pre_release;

    static Result<Version> parse(std::string_view);
    friend std::strong_ordering operator<=>(Version const&, Version const&);
    friend bool operator==(Version const& a, Version const& b) { return (a <=> b) == 0; }
};

}
