#pragma once
// The user's approvals of system extensions, kept in a per-user folder that
// both the activation stand-in and the approval tool use:
//   requested/<identifier>  the bundle that last asked for it (its text)
//   approved/<identifier>   present while the user allows it
// Each change is one file created, renamed or removed, so readers never see
// half of one, and several processes may use the store at once.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <platform/base/error.h>

namespace platform::sysext {

// The per-user folder: PLATFORM_SYSEXT_DIR, else $XDG_STATE_HOME/platform-sysext,
// else ~/.local/state/platform-sysext.
Result<std::filesystem::path> state_directory_from_environment();

// Identifiers become file names: letters, digits, '.' and '-', not starting with '.'.
Result<> check_identifier(std::string_view);

class ApprovalStore {
public:
    // Creates the folders when missing.
    static Result<ApprovalStore> open(std::filesystem::path directory);

    struct Entry {
        std::string identifier;
        bool approved { false };
        std::string bundle; // empty when approved without a request
    };
    Result<std::vector<Entry>> list() const;

    Result<bool> is_approved(std::string_view identifier) const;
    Result<> record_request(std::string_view identifier, std::filesystem::path const& bundle) const;
    // Approving needs an earlier request, as the system lists only extensions that asked.
    Result<> approve(std::string_view identifier) const;
    Result<> revoke(std::string_view identifier) const;

    // The folder whose changes a waiting request watches.
    std::filesystem::path approved_directory() const { return m_directory / "approved"; }

private:
    explicit ApprovalStore(std::filesystem::path directory)
        : m_directory(std::move(directory))
    {
    }

    std::filesystem::path m_directory;
};

}
