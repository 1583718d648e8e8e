#include <platform/updater/unpack.h>

#include <platform/system/system.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

namespace platform::updater {

namespace fs = std::filesystem;

namespace {

struct ReadCleanup {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCleanup {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path made relative and checked: no absolute path, no "..", no
// deeper or longer than the limits.
Result<fs::path> checked_relative(std::string_view name, Limits const& limits)
{
    if (name.empty())
        return fail("the release archive holds an entry without a name");
    if (name.size() > limits.max_path_bytes)
        return fail("the release archive holds a path longer than {} bytes: {}...", limits.max_path_bytes, name.substr(0, 64));
    if (name.front() == '/')
        return fail("the release archive holds an absolute path: {}", name);
    fs::path path;
    uint64_t depth = 0;
    for (auto const& component : fs::path(name)) {
        if (component == "..")
            return fail("the release archive holds a path with \"..\": {}", name);
        if (component.empty() || component == ".")
            continue;
        if (++depth > limits.max_path_depth)
            return fail("the release archive holds a path deeper than {} levels: {}...", limits.max_path_depth, name.substr(0, 64));
        path /= component;
    }
    if (path.empty())
        return fail("the release archive holds an entry without a name");
    return path;
}

// The links unpacked so far, by their path below the unpack folder.
using Links = std::map<fs::path, std::string>;

// Follows the link at `link` through the unpacked tree, through every link it
// meets on the way, and fails when that leaves the bundle (the first component)
// or goes deeper than any path of the archive may be.
Result<> check_link(Links const& links, fs::path const& link, uint64_t max_depth)
{
    auto outside = [&] { return fail("the release archive's link {} points outside the bundle: {}", link.string(), links.at(link)); };
    size_t depth = static_cast<size_t>(std::distance(link.begin(), link.end()));
    if (depth < 2)
        return fail("the release archive's bundle {} is a link", link.string());
    // Kept as the walk goes: rebuilding it at each step costs the square of its length.
    auto here = link.parent_path();
    --depth;
    // As the system follows links: a bound on how many, so a loop ends.
    constexpr int max_links = 40;
    int followed = 0;
    std::deque<fs::path> pending;
    auto expand = [&](std::string const& target) -> bool {
        if (target.empty() || target.front() == '/')
            return false;
        fs::path path(target);
        pending.insert(pending.begin(), path.begin(), path.end());
        return true;
    };
    if (!expand(links.at(link)))
        return outside();
    while (!pending.empty()) {
        auto component = std::move(pending.front());
        pending.pop_front();
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (depth < 2)
                return outside();
            here = here.parent_path();
            --depth;
            continue;
        }
        if (++depth > max_depth)
            return fail("the release archive's link {} leads deeper than {} levels", link.string(), max_depth);
        here /= component;
        if (auto found = links.find(here); found != links.end()) {
            if (++followed > max_links)
                return fail("the release archive's link {} does not resolve: too many levels of links", link.string());
            here = here.parent_path();
            --depth;
            if (!expand(found->second))
                return outside();
        }
    }
    return {};
}

std::string archive_text(archive* a)
{
    char const* text = archive_error_string(a);
    std::string described = text ? text : "unknown archive error";
    // libarchive keeps the system's reason apart: "Write failed" alone does not say the disk is full.
    if (int number = archive_errno(a); number > 0 && described.find(std::strerror(number)) == std::string::npos)
        described += ": " + system::os_error_text(number);
    return described;
}

}

Result<fs::path> unpack_bundle(int archive_fd, fs::path const& destination, Limits const& limits)
{
    std::unique_ptr<archive, ReadCleanup> reader(archive_read_new());
    std::unique_ptr<archive, WriteCleanup> writer(archive_write_disk_new());
    if (!reader || !writer)
        return fail("could not start unpacking the release");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    // Our own checks come first for their messages; these stop writing through links.
    archive_write_disk_set_options(writer.get(),
        ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (::lseek(archive_fd, 0, SEEK_SET) != 0)
        return fail("the release archive cannot be read: {}", std::strerror(errno));
    if (archive_read_open_fd(reader.get(), archive_fd, 1 << 16) != ARCHIVE_OK)
        return fail("the release archive cannot be read: {}", archive_text(reader.get()));

    std::optional<fs::path> bundle_name;
    Links links;
    std::set<fs::path> files;
    uint64_t entries = 0;
    uint64_t unpacked = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return fail("the release archive is damaged: {}", archive_text(reader.get()));
        if (++entries > limits.max_archive_entries)
            return fail("the release archive holds more than {} entries", limits.max_archive_entries);

        char const* raw_name = archive_entry_pathname(entry);
        auto relative = TRY(checked_relative(raw_name ? raw_name : "", limits));
        auto top = *relative.begin();
        if (!bundle_name) {
            if (top.extension() != ".app")
                return fail("the release archive does not hold an application bundle: {}", relative.string());
            bundle_name = top;
        } else if (top != *bundle_name) {
            return fail("the release archive holds more than the bundle {}: {}", bundle_name->string(), relative.string());
        }

        // A later entry of the same path takes the place of the earlier one.
        links.erase(relative);
        files.erase(relative);
        if (char const* hardlink = archive_entry_hardlink(entry)) {
            // Only to a file of the bundle, so nothing from outside is linked in.
            auto target = checked_relative(hardlink, limits);
            if (!target || !files.contains(*target))
                return fail("the release archive's hard link {} does not point to a file unpacked before it: {}", relative.string(), hardlink);
            archive_entry_copy_hardlink(entry, (destination / *target).c_str());
            files.insert(relative);
        } else {
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
                files.insert(relative);
                break;
            case AE_IFDIR:
                break;
            case AE_IFLNK: {
                char const* target = archive_entry_symlink(entry);
                if (target && std::strlen(target) > limits.max_path_bytes)
                    return fail("the release archive's link {} points to a path longer than {} bytes", relative.string(), limits.max_path_bytes);
                links[relative] = target ? target : "";
                TRY(check_link(links, relative, limits.max_path_depth));
                break;
            }
            default:
                return fail("the release archive holds a device file, fifo or socket: {}", relative.string());
            }
        }
        // No setuid, setgid or sticky bit, and nothing writable by others.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        // Counted as declared: a sparse entry stores far less than it takes once written.
        uint64_t const declared = archive_entry_size_is_set(entry) ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
        auto fits = [&](uint64_t size) { return size <= limits.max_unpacked_bytes - std::min(unpacked, limits.max_unpacked_bytes); };
        if (!fits(declared))
            return fail("the release unpacks to more than {} bytes", limits.max_unpacked_bytes);
        archive_entry_copy_pathname(entry, (destination / relative).c_str());

        // A warning from writing is a file not written whole (a full disk among them), so a failure.
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return fail("could not unpack {}: {}", relative.string(), archive_text(writer.get()));
        char const* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        uint64_t entry_size = declared;
        while ((status = archive_read_data_block(reader.get(), reinterpret_cast<void const**>(&block), &size, &offset)) == ARCHIVE_OK) {
            entry_size = std::max(entry_size, static_cast<uint64_t>(std::max<la_int64_t>(offset, 0)) + size);
            if (!fits(entry_size))
                return fail("the release unpacks to more than {} bytes", limits.max_unpacked_bytes);
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return fail("could not unpack {}: {}", relative.string(), archive_text(writer.get()));
        }
        if (status != ARCHIVE_EOF)
            return fail("the release archive is damaged: {}", archive_text(reader.get()));
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return fail("could not unpack {}: {}", relative.string(), archive_text(writer.get()));
        unpacked += entry_size;
    }
    if (!bundle_name)
        return fail("the release archive is empty");
    // Again with every link in place: a later link can change where an earlier one leads.
    for (auto const& [link, target] : links)
        TRY(check_link(links, link, limits.max_path_depth));
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return fail("could not unpack the release: {}", archive_text(writer.get()));
    auto bundle = destination / *bundle_name;
    std::error_code error;
    if (!fs::is_directory(bundle / "Contents", error))
        return fail("the release's bundle {} has no Contents folder", bundle_name->string());
    return bundle;
}

}
