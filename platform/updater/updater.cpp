/*
 * Builds an updater from a checked configuration, finds a newer release through the manifest
 * endpoints and installs it over an application bundle. Updater::create rejects a bad
 * configuration up front. check asks each endpoint in order and turns the first readable offer
 * into an Update carrying a copy of the configuration. download_and_install writes the archive
 * into a private download folder and verifies its signature through the same descriptor before
 * anything else is written. Only then does it take the bundle's install lock, unpack beside the
 * bundle, check the new Info.plist and swap the bundle in by renaming. Download folders are named
 * with download_prefix and held with flock, which is how remove_stale_downloads tells abandoned
 * folders from ones in use.
 */
#include <platform/updater/updater.h>

#include <platform/base/unique_fd.h>
#include <platform/plist/plist.h>
#include <platform/system/system.h>
#include <platform/updater/http.h>
#include <platform/updater/manifest.h>
#include <platform/updater/minisign.h>
#include <platform/updater/unpack.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::updater {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// A folder made with mkdtemp (private to this user) and removed with everything in it.
class TemporaryFolder {
public:
    // mkdtemp replaces the six X's in place, so pattern names the folder made: parent /tmp and
    // prefix "update-download-" give something like /tmp/update-download-a1B2c3.
    static Result<TemporaryFolder> create(fs::path const& parent, std::string const& prefix)
    {
        auto pattern = (parent / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            return fail("could not create a temporary folder in {}: {}", parent.string(), system::os_error_text(errno));
        return TemporaryFolder(pattern);
    }
    // The source's path is left empty, so only one of the two destructors removes the folder.
    TemporaryFolder(TemporaryFolder&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    TemporaryFolder& operator=(TemporaryFolder&&) = delete;
    ~TemporaryFolder()
    {
        // Whatever stays is removed with the leftovers of the next install.
        if (!m_path.empty())
            (void)system::remove_tree(m_path);
    }
    fs::path const& path() const { return m_path; }

    // Removes it now, saying what could not be removed.
    std::optional<Leftover> remove()
    {
        // The path is emptied before removing, so the destructor does nothing afterwards, whether
        // or not removal worked.
        auto path = std::exchange(m_path, {});
        if (auto removed = system::remove_tree(path); !removed)
            return Leftover { path, removed.error() };
        return std::nullopt;
    }

private:
    explicit TemporaryFolder(fs::path path)
        : m_path(std::move(path))
    {
    }
    fs::path m_path;
};

// The bundle three levels above the running executable, as a host path.
Result<fs::path> running_bundle()
{
    auto exe = TRY(system::current_exe());
    // An executable at Name.app/Contents/MacOS/name climbs MacOS, then Contents, then Name.app.
    auto bundle = exe.parent_path().parent_path().parent_path();
    if (bundle.extension() != ".app")
        return fail("the running program {} is not inside an application bundle", exe.string());
    return system::host_path(bundle);
}

// The manifest is not signed: only the bundle's own Info.plist says which
// release of which product this is.
Result<> check_bundle_identity(fs::path const& bundle, std::string const& offered, fs::path const& running)
{
    auto info = plist::read_file(bundle / "Contents/Info.plist");
    if (!info)
        return std::unexpected(info.error().context("the release's bundle has no readable version"));
    auto version = plist::string_at(*info, { "CFBundleShortVersionString" });
    if (!version)
        return fail("the release's bundle has no CFBundleShortVersionString");
    // Compared as text, not as a Version, so "1.2.0" and "1.2.0+build" differ.
    if (*version != offered)
        return fail("the release's bundle is version {:?}, but the manifest offers {:?}", *version, offered);

    auto running_info = plist::read_file(running / "Contents/Info.plist");
    if (!running_info)
        return std::unexpected(running_info.error().context("the running bundle has no readable identifier"));
    auto running_identifier = plist::string_at(*running_info, { "CFBundleIdentifier" });
    if (!running_identifier)
        return fail("the running bundle has no CFBundleIdentifier");
    auto identifier = plist::string_at(*info, { "CFBundleIdentifier" });
    // Both are optionals: a release without an identifier differs from the running one's present
    // identifier and is refused, shown as "".
    if (identifier != running_identifier)
        return fail("the release is for {:?}, but the running bundle is {:?}", identifier.value_or(""), *running_identifier);
    return {};
}

constexpr std::string_view download_prefix = "update-download-";

// Held by an install while it uses its download folder, so that another
// process's clean-up leaves that folder alone.
Result<UniqueFd> hold(fs::path const& folder)
{
    // O_NOFOLLOW refuses a link at that name, and LOCK_NB makes a lock that is already held fail
    // at once instead of waiting.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return fail("could not hold {}: {}", folder.string(), system::os_error_text(errno));
    // The lock lasts as long as the returned descriptor stays open.
    return fd;
}

// Download folders of this user that no install holds: an install that was
// killed leaves its folder behind. Only folders named as mkdtemp names them,
// never through a link.
void remove_stale_downloads()
{
    std::error_code error;
    // Clean-up is best effort: with no temporary folder there is nothing to clean and no error.
    auto temporary = fs::temp_directory_path(error);
    if (error)
        return;
    auto is_download_name = [](std::string const& name) {
        // The prefix and exactly six letters or digits, as mkdtemp fills its six X's:
        // "update-download-abc123" matches, "update-download-abc12" does not.
        return name.size() == download_prefix.size() + 6 && name.starts_with(download_prefix)
            && std::all_of(name.begin() + download_prefix.size(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    // The first error from reading the folder ends the loop.
    for (fs::directory_iterator entry(temporary, error), end; !error && entry != end; entry.increment(error)) {
        if (!is_download_name(entry->path().filename().string()))
            continue;
        UniqueFd fd(::open(entry->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        // A folder is skipped unless it opens without a link, belongs to the effective user and
        // can be locked now. The lock taken here stays held through the removal and ends when fd
        // closes.
        if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        (void)system::remove_tree(entry->path());
    }
}

}

// Chosen at compile time; any other platform does not build.
std::string_view default_target()
{
#if defined(__APPLE__) && defined(__x86_64__)
    return "darwin-x86_64";
#elif defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#else
#    error "no release target for this platform"
#endif
}

Result<Updater> Updater::create(Config config)
{
    if (config.endpoints.empty())
        return fail("no update endpoint is configured");
    for (auto const& endpoint : config.endpoints)
        if (!http::is_https(endpoint))
            return fail("the update endpoint {} is not an HTTPS address", endpoint);
    // Parsed here only to refuse a bad key early; download_and_install parses it again.
    TRY(minisign::parse_public_key(config.pubkey));
    if (auto supported = http::check_support(); !supported)
        return std::unexpected(supported.error().context("updates cannot be fetched safely"));
    if (auto version = Version::parse(config.current_version); !version)
        return std::unexpected(version.error().context("the running version"));
    return Updater(std::move(config));
}

Result<std::optional<Update>> Updater::check() const
{
    // create has already accepted this text, so this parse is expected to succeed.
    auto const current = TRY(Version::parse(m_config.current_version));
    remove_stale_downloads();
    // Each endpoint that fails overwrites this, so the error returned is the last endpoint's.
    // create refuses an empty list, so if the loop ends, it has been set.
    std::optional<Error> last_error;
    for (auto const& endpoint : m_config.endpoints) {
        auto body = http::get({ endpoint, m_config.limits.max_manifest_bytes, m_config.limits.connect_timeout,
            m_config.limits.manifest_timeout, m_config.limits.stall_timeout, {} });
        if (!body) {
            last_error = body.error().context("could not fetch the release manifest");
            continue;
        }
        // An endpoint that answers with something else (a network's sign-in page) is not the last word.
        auto offer = manifest::read(*body, current, m_config.target, endpoint);
        if (!offer) {
            last_error = offer.error();
            continue;
        }
        // A readable manifest offering nothing newer ends the search; later endpoints are not
        // asked.
        if (!*offer)
            return std::optional<Update>();
        Update update;
        // The whole configuration is copied, so the Update can install without its Updater.
        update.m_config = m_config;
        update.m_current_version = m_config.current_version;
        update.m_version = std::move((*offer)->version);
        update.m_url = std::move((*offer)->url);
        update.m_signature = std::move((*offer)->signature);
        update.m_notes = std::move((*offer)->notes);
        update.m_pub_date = std::move((*offer)->pub_date);
        return std::optional<Update>(std::move(update));
    }
    return std::unexpected(*last_error);
}

Result<Installed> Update::download_and_install(ChunkCallback on_chunk, FinishedCallback on_finished) const
{
    auto const& limits = m_config.limits;
    auto given_bundle = m_config.bundle ? *m_config.bundle : TRY(running_bundle());
    // Unpacking refuses to write through links, so not even through one above the bundle.
    std::error_code error;
    // canonical also fails when the bundle does not exist, which stops the install before anything
    // is downloaded.
    auto bundle = fs::canonical(given_bundle, error);
    if (error)
        return fail("the bundle {} cannot be found: {}", given_bundle.string(), system::os_error_text(error.value()));
    auto key = TRY(minisign::parse_public_key(m_config.pubkey));

    // Nothing but this private folder is written before the signature verifies.
    auto temporary = fs::temp_directory_path(error);
    if (error)
        return fail("there is no temporary folder: {}", system::os_error_text(error.value()));
    auto download_folder = TRY(TemporaryFolder::create(temporary, std::string(download_prefix)));
    // Held before anything is written into the folder. Locals are destroyed in reverse order, so
    // on an early return the archive descriptor closes and the hold ends before the folder's
    // destructor removes it.
    auto const held = TRY(hold(download_folder.path()));
    auto archive_path = download_folder.path() / "release.tar.gz";
    // Verified and unpacked through this one descriptor: the bytes checked are the bytes unpacked.
    UniqueFd archive(::open(archive_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!archive)
        return fail("could not create {}: {}", archive_path.string(), system::os_error_text(errno));
    auto downloaded = http::download({ m_url, limits.max_download_bytes, limits.connect_timeout, limits.download_timeout,
                                         limits.stall_timeout, std::move(on_chunk) },
        archive.get());
    if (!downloaded)
        return std::unexpected(downloaded.error().context("could not download the update"));
    if (on_finished)
        on_finished();
    // unpack_bundle seeks this descriptor back to its start, so it reads the very bytes verified
    // here.
    if (auto verified = minisign::verify_file(archive.get(), m_signature, key); !verified)
        return std::unexpected(verified.error().context("the update was refused"));

    auto const install_failed = fmt::format("could not install the update over {}", bundle.string());
    // Held until the new bundle is in place and its staging folder gone.
    auto lock = system::InstallLock::take(bundle);
    if (!lock)
        return std::unexpected(lock.error().context(install_failed));
    Installed installed;
    // Copies an earlier install left beside the bundle; what cannot be removed is reported, not
    // treated as a failure.
    for (auto& leftover : lock->remove_leftovers())
        installed.leftovers.push_back({ std::move(leftover.path), std::move(leftover.reason) });

    // Beside the bundle, so the new one moves into place by renaming.
    auto unpack_folder = TRY(TemporaryFolder::create(bundle.parent_path(), "." + bundle.filename().string() + ".update-"));
    auto unpacked = unpack_bundle(archive.get(), unpack_folder.path(), limits);
    if (!unpacked)
        return std::unexpected(unpacked.error().context("the update was refused"));
    // The identifier is compared with the bundle being replaced, found through its real path.
    if (auto matches = check_bundle_identity(*unpacked, m_version, bundle); !matches)
        return std::unexpected(matches.error().context("the update was refused"));
    auto replaced = system::replace_by_rename(*unpacked, bundle);
    if (!replaced)
        return std::unexpected(replaced.error().context(install_failed));

    if (replaced->leftover)
        installed.leftovers.push_back({ std::move(replaced->leftover->path), std::move(replaced->leftover->reason) });
    // Staging folder first, then download folder; a folder that cannot be removed becomes a
    // leftover, and the install still counts as done.
    for (auto* folder : { &unpack_folder, &download_folder }) {
        if (auto leftover = folder->remove())
            installed.leftovers.push_back(std::move(*leftover));
    }
    // The install lock is released as lock goes out of scope, after both folders are gone.
    return installed;
}

}
