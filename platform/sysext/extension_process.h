#pragma once
// The extension processes the stand-in runs: started detached from the
// application, recorded in the state folder (running/<identifier>.json) so that
// a later request, from this process or another, finds and replaces them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/types.h>

#include <platform/base/error.h>
#include <platform/sysext/sysext.h>

namespace platform::sysext {

struct RunningExtension {
    pid_t pid { 0 };
    std::uint64_t start_time { 0 }; // from /proc/<pid>/stat: tells a reused pid apart
    ExtensionProperties properties;
};

// The recorded process of `identifier` if it still runs.
std::optional<RunningExtension> find_running(std::filesystem::path const& state_directory, std::string const& identifier);

// Starts `executable` in a session of its own, not a child of this process,
// with standard input from /dev/null and its output appended to `output`; records it.
Result<RunningExtension> launch(std::filesystem::path const& state_directory, std::filesystem::path const& executable,
    ExtensionProperties const&, std::filesystem::path const& output);

// Asks the process to end, and ends it after `grace`; returns once it is gone.
Result<> stop(RunningExtension const&, std::chrono::milliseconds grace);

}
