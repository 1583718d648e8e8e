#pragma once
// Keeps the application in /Applications: switches to a newer installed copy,
// or copies itself there and relaunches, or explains the manual move. No
// operation returns an error; every failure becomes a value below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::shell {
class AppHandle;
}

namespace quillane_desktop::move_to_apps {

// One number per dot-separated part of the bundle's short version string.
using Version = std::vector<std::uint32_t>;

struct MoveOutcome {
    // The copy in /Applications is being started; the caller requests exit 0.
    struct Relaunching {
    };
    // The copy failed; the caller explains the manual move with this text.
    struct ManualMove {
        std::string reason;
    };
    // Already in /Applications, or not running from an application bundle.
    struct NoChange {
    };
    std::variant<Relaunching, ManualMove, NoChange> value;
};

// Unknown when the version cannot be read or has a part that is not a number.
std::optional<Version> version_of(std::filesystem::path const& bundle);
std::optional<std::filesystem::path> running_bundle();
bool in_applications();
// Main thread; waits for the programs it runs.
MoveOutcome ensure_in_applications();
void reopen_from_applications(std::filesystem::path const& running_bundle);
void explain_manual_move(platform::shell::AppHandle const&, std::string reason);

}
