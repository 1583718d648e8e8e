/*
 * Implements the file-backed approval store. Each extension's request and approval are separate
 * files under requested/ and approved/, named by the identifier. Every operation that takes an
 * identifier validates it first, so text such as ".." or "a/b" never becomes a path component.
 * Requests and approvals are written through write_atomically, approving needs an existing request
 * file, and revoking removes the approval file.
 */
#include <platform/sysext/approval_store.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <platform/sysext/state_files.h>

namespace platform::sysext {

namespace {

// Only ASCII letters, digits, '.' and '-' pass; '/' and '\0' do not, so an identifier stays inside
// its folder.
bool is_identifier_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}

// Takes the first non-empty variable of the three; with only HOME=/home/u set, the folder is
// /home/u/.local/state/platform-sysext.
Result<std::filesystem::path> state_directory_from_environment()
{
    if (char const* directory = std::getenv("PLATFORM_SYSEXT_DIR"); directory && *directory)
        return std::filesystem::path(directory);
    if (char const* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return std::filesystem::path(state) / "platform-sysext";
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/state/platform-sysext";
    return fail("no folder for the extension approvals: neither PLATFORM_SYSEXT_DIR, XDG_STATE_HOME nor HOME is set");
}

Result<> check_identifier(std::string_view identifier)
{
    // The 255-character limit is the usual limit for a file name, and a leading '.' excludes ".",
    // ".." and hidden names: "a.b-1" passes, while ".." and "a/b" fail.
    if (identifier.empty() || identifier.size() > 255 || identifier.front() == '.'
        || !std::ranges::all_of(identifier, is_identifier_character))
        return fail("\"{}\" is not an extension identifier", identifier);
    return {};
}

Result<ApprovalStore> ApprovalStore::open(std::filesystem::path directory)
{
    for (auto const* sub : { "requested", "approved" })
        TRY(state_folder(directory, sub));
    return ApprovalStore(std::move(directory));
}

Result<std::vector<ApprovalStore::Entry>> ApprovalStore::list() const
{
    // The map merges both folders by identifier and yields entries sorted by name; an identifier
    // found in both gets approved set and its bundle filled.
    std::map<std::string, Entry> entries;
    for (auto const* sub : { "requested", "approved" }) {
        std::error_code error;
        for (auto const& file : std::filesystem::directory_iterator(m_directory / sub, error)) {
            auto name = file.path().filename().string();
            // Files whose names are not valid identifiers are skipped.
            if (!check_identifier(name))
                continue;
            auto& entry = entries[name];
            entry.identifier = name;
            // Comparing through string_view compares the text, not the pointer.
            if (sub == std::string_view("approved")) {
                entry.approved = true;
            } else {
                std::ifstream text(file.path());
                // Only the first line is read, which is the path record_request wrote; an
                // unreadable file leaves the bundle empty.
                std::getline(text, entry.bundle);
            }
        }
        // A failure to open or iterate the folder, including a missing folder, fails the whole
        // listing.
        if (error)
            return fail("{}: {}", (m_directory / sub).string(), error.message());
    }
    std::vector<Entry> list;
    for (auto& [name, entry] : entries)
        list.push_back(std::move(entry));
    return list;
}

Result<bool> ApprovalStore::is_approved(std::string_view identifier) const
{
    TRY(check_identifier(identifier));
    std::error_code error;
    // A missing file gives false without an error; other failures, such as a denied permission,
    // are returned as errors.
    bool const approved = std::filesystem::exists(approved_directory() / identifier, error);
    if (error)
        return fail("{}: {}", (approved_directory() / identifier).string(), error.message());
    return approved;
}

Result<> ApprovalStore::record_request(std::string_view identifier, std::filesystem::path const& bundle) const
{
    TRY(check_identifier(identifier));
    // A later request replaces the earlier one, and the trailing newline ends the line that list
    // reads back.
    return write_atomically(m_directory / "requested" / identifier, bundle.string() + "\n");
}

Result<> ApprovalStore::approve(std::string_view identifier) const
{
    TRY(check_identifier(identifier));
    std::error_code error;
    // The request file only has to exist; the bundle path in it is not compared.
    if (!std::filesystem::exists(m_directory / "requested" / identifier, error))
        return fail("no extension \"{}\" has asked for approval", identifier);
    // The approval file is empty because its presence alone is the approval.
    return write_atomically(approved_directory() / identifier, "");
}

Result<> ApprovalStore::revoke(std::string_view identifier) const
{
    TRY(check_identifier(identifier));
    auto const path = approved_directory() / identifier;
    // Calling unlink directly keeps ENOENT distinct: it becomes "not approved", and any other
    // errno is reported with the path.
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return fail("\"{}\" is not approved", identifier);
        return std::unexpected(Error::from_errno(fmt::format("unlink {}", path.string()), errno));
    }
    return {};
}

}
