// FIXME: Temporary stand-in so that the page's install command links; the
// relocation to /Applications replaces this file.
#include <quillane_desktop/move_to_apps.h>

#include <platform/shell/shell.h>

namespace quillane_desktop::move_to_apps {

std::optional<Version> version_of(std::filesystem::path const&) { return std::nullopt; }

std::optional<std::filesystem::path> running_bundle() { return std::nullopt; }

bool in_applications() { return false; }

MoveOutcome ensure_in_applications() { return { MoveOutcome::NoChange {} }; }

void reopen_from_applications(std::filesystem::path const&) { }

void explain_manual_move(platform::shell::AppHandle const&, std::string) { }

}
