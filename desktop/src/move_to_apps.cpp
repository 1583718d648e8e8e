/*
 * Moves the running app bundle into /Applications when it was started from anywhere else, then
 * starts the installed copy and lets this process exit. ensure_in_applications first checks where
 * the executable is. It then finds the bundle three folders above the executable and reads both
 * bundles' versions through plutil. If the installed copy is newer, it just opens that copy.
 * Otherwise it copies itself with ditto into a staging folder, under an install lock, and renames
 * that folder over the installed bundle. The relaunch runs in a detached shell. When the copy
 * fails, the outcome carries the error text, and explain_manual_move shows it to the user and
 * opens both folders for a manual drag.
 */
#include <quillane_desktop/move_to_apps.h>

#include <platform/base/utf8.h>
#include <platform/log/log.h>
#include <platform/shell/shell.h>
#include <platform/system/system.h>

#include <charconv>
#include <limits>

namespace quillane_desktop::move_to_apps {

namespace fs = std::filesystem;
using platform::system::Command;

namespace {

constexpr auto log_target = "quillane_desktop::move_to_apps";

constexpr auto APPLICATIONS_PREFIX = "/Applications/";
constexpr auto INSTALLED_BUNDLE = "/Applications/Zelvora.app";
// Removed before every copy unless it is the bundle now running.
constexpr auto OLDER_BUNDLE = "/Applications/Quillane.app";
constexpr auto VOLUMES = "/Volumes";
constexpr auto INFO_PLIST = "Contents/Info.plist";
constexpr auto VERSION_KEY = "CFBundleShortVersionString";
constexpr auto PLUTIL = "/usr/bin/plutil";
constexpr auto DITTO = "/usr/bin/ditto";
constexpr auto OPEN = "/usr/bin/open";
constexpr auto SH = "/bin/sh";
constexpr auto HDIUTIL = "/usr/bin/hdiutil";

// The copy lands here first and is renamed over the installed bundle once whole.
constexpr auto STAGED_BUNDLE = "/Applications/.Zelvora.app.copying";

// Returns an empty view when the text is all blanks; otherwise the span from the first to the last
// non-blank character, so " 1.2\n" gives "1.2".
std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Decimal digits with at most one leading "+", up to 4294967295.
std::optional<uint32_t> parse_part(std::string_view part)
{
    // Only one "+" is dropped, so "++1" still fails the digit check below.
    if (part.starts_with('+'))
        part.remove_prefix(1);
    // Rejects empty parts, such as the ones from "1..2" or "1.", and any sign or other non-digit.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    uint32_t value = 0;
    // An all-digit part that is too large, such as "4294967296", comes back as result_out_of_range
    // and gives nothing.
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

// A path with no relative part, such as "/" or an empty path, has no parent here. This stops the
// walk in running_bundle, because the parent of "/" would be "/" again.
std::optional<fs::path> parent_of(fs::path const& path)
{
    if (!path.has_relative_path())
        return std::nullopt;
    return path.parent_path();
}

// One argument for the POSIX shell: single quotes, each quote inside as '\''.
std::string shell_quoted(std::string_view text)
{
    // Example: it's becomes 'it'\''s'. The shell joins the three pieces back into one word.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// "/Volumes/<name>" for a path below it, else nothing.
std::optional<fs::path> volume_of(fs::path const& path)
{
    // Example: /Volumes/Disk/X.app gives /Volumes/Disk. /Volumes itself is relative "." and gives
    // nothing.
    fs::path const volumes(VOLUMES);
    if (!platform::system::starts_with(path, volumes))
        return std::nullopt;
    auto below = path.lexically_relative(volumes);
    if (below.empty() || below == ".")
        return std::nullopt;
    // Keeps only the first component below /Volumes, which is the mount point.
    return volumes / *below.begin();
}

bool exists(fs::path const& path)
{
    std::error_code error;
    // Uses the error_code overload, so a failed status check reads as "absent" instead of
    // throwing.
    return fs::exists(fs::status(platform::system::host_path(path), error));
}

void remove_quietly(fs::path const& path)
{
    (void)platform::system::remove_tree(platform::system::host_path(path));
}

void report(platform::system::Leftover const& leftover)
{
    platform::log::warn(log_target, "could not remove {}: {}", leftover.path.string(), leftover.reason);
}

// Copies the running bundle to /Applications/Zelvora.app. The installed copy
// is replaced only once the new one is whole, so a copy failing half-way
// leaves it as it was.
platform::Result<> copy_to_applications(fs::path const& bundle)
{
    // If the running bundle cannot be found, the older bundle is removed anyway.
    if (exists(OLDER_BUNDLE)) {
        auto running = running_bundle();
        if (!running || *running != fs::path(OLDER_BUNDLE))
            remove_quietly(OLDER_BUNDLE);
    }

    auto installed = platform::system::host_path(INSTALLED_BUNDLE);
    // Held until the copy is in place: an update of the installed bundle waits its turn.
    auto lock = TRY(platform::system::InstallLock::take(installed));
    // Copies an earlier run staged or set aside, this one's staging folder among them.
    for (auto const& leftover : lock.remove_leftovers())
        report(leftover);
    // ditto is given an existing folder here, so it fills that folder with the bundle's contents.
    // If the folder already exists, create_directory reports no error.
    auto staged = platform::system::host_path(STAGED_BUNDLE);
    std::error_code error;
    fs::create_directory(staged, error);
    if (error)
        return std::unexpected(platform::system::os_error(error.value()));

    // A failed launch and a non-zero exit both discard the partial copy. Only their error messages
    // differ.
    auto copied = Command(DITTO).arg(bundle.string()).arg(STAGED_BUNDLE).status();
    if (!copied || !copied->success()) {
        remove_quietly(STAGED_BUNDLE);
        if (!copied)
            return std::unexpected(copied.error());
        return platform::fail("ditto exited with {}", platform::system::describe(*copied));
    }
    // The new bundle is in place only after this rename. A failure before it leaves the installed
    // bundle untouched.
    auto replaced = platform::system::replace_by_rename(staged, installed);
    if (!replaced) {
        remove_quietly(STAGED_BUNDLE);
        return std::unexpected(replaced.error());
    }
    if (replaced->leftover)
        report(*replaced->leftover);
    return {};
}

}

// Runs plutil to print the raw short-version string to standard output, then splits it on dots.
// For example, "1.10.2\n" gives {1, 10, 2}. Output such as "1.2-beta", an empty string or invalid
// UTF-8 gives nothing, and so does a failed plutil run.
std::optional<Version> version_of(fs::path const& bundle)
{
    auto output = Command(PLUTIL).arg("-extract").arg(VERSION_KEY).arg("raw").arg("-o").arg("-").arg((bundle / INFO_PLIST).string()).output();
    if (!output || !platform::is_valid_utf8(output->standard_output))
        return std::nullopt;
    auto text = trim(output->standard_output);
    Version version;
    size_t start = 0;
    while (true) {
        auto end = text.find('.', start);
        // With no dot left, the rest of the text is the last part. Otherwise it is the text up to
        // the dot.
        auto part = parse_part(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!part)
            return std::nullopt;
        version.push_back(*part);
        if (end == std::string_view::npos)
            return version;
        start = end + 1;
    }
}

// The executable sits at X.app/Contents/MacOS/<exe>, so three parents lead to X.app. The result
// counts only if its extension is ".app".
std::optional<fs::path> running_bundle()
{
    auto exe = platform::system::current_exe();
    if (!exe)
        return std::nullopt;
    std::optional<fs::path> path = *exe;
    for (int level = 0; level < 3 && path; ++level)
        path = parent_of(*path);
    if (!path || path->extension() != ".app")
        return std::nullopt;
    return path;
}

bool in_applications()
{
    auto exe = platform::system::current_exe();
    return exe && platform::system::starts_with(*exe, APPLICATIONS_PREFIX);
}

// If either version cannot be read, nothing is compared and the copy goes ahead over the installed
// bundle. The caller is expected to exit when Relaunching comes back.
MoveOutcome ensure_in_applications()
{
    if (in_applications())
        return { MoveOutcome::NoChange {} };
    auto bundle = running_bundle();
    if (!bundle)
        return { MoveOutcome::NoChange {} };

    if (exists(INSTALLED_BUNDLE)) {
        auto installed_version = version_of(INSTALLED_BUNDLE);
        auto running_version = version_of(*bundle);
        if (installed_version && running_version && *installed_version > *running_version) {
            platform::log::info(log_target, "newer copy in /Applications; opening it");
            reopen_from_applications(*bundle);
            return { MoveOutcome::Relaunching {} };
        }
    }

    if (auto copied = copy_to_applications(*bundle); !copied) {
        platform::log::error(log_target, "could not move to Applications: {}", copied.error());
        return { MoveOutcome::ManualMove { copied.error().message() } };
    }
    platform::log::info(log_target, "moved to {}; relaunching", INSTALLED_BUNDLE);
    reopen_from_applications(*bundle);
    return { MoveOutcome::Relaunching {} };
}

void reopen_from_applications(fs::path const& running_bundle)
{
    // The first pause gives this process time to exit. "open -n" then starts a new instance even
    // if one is still running. Every path is shell-quoted because a volume or bundle name may hold
    // spaces or quotes.
    auto command = fmt::format("sleep 1; {} -n {}", shell_quoted(OPEN), shell_quoted(INSTALLED_BUNDLE));
    if (auto volume = volume_of(running_bundle))
        command += fmt::format("; sleep 2; {} detach -quiet {}", shell_quoted(HDIUTIL), shell_quoted(volume->string()));
    (void)Command(SH).arg("-c").arg(command).spawn_detached();
}

void explain_manual_move(platform::shell::AppHandle const& app, std::string reason)
{
    auto bundle = running_bundle();
    if (!bundle)
        return;
    // The dialog has no buttons. The two open calls then show the bundle in its folder and open
    // /Applications, so the user can drag it across.
    app.dialogs().show({
        .kind = platform::shell::MessageDialog::Kind::Warning,
        .title = "Move Zelvora to Applications",
        .message = fmt::format("Zelvora couldn't move itself to Applications ({}).\n\nDrag Zelvora.app into the Applications folder, then open it from there.", reason),
        .buttons = std::nullopt,
    });
    (void)Command(OPEN).arg("-R").arg(bundle->string()).spawn_detached();
    (void)Command(OPEN).arg("/Applications").spawn_detached();
}

}
