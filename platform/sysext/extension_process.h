#pragma once
// The extension processes the stand-in runs: started detached from the
// application under a supervisor that starts the extension again when it ends
// unasked (sysext-supervisor), recorded in the state folder
// (running/<identifier>.json) so that a later request, from this process or
// another, finds and replaces them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/types.h>

#include <platform/base/error.h>
#include <platform/sysext/sysext.h>

namespace platform::sysext {

struct ProcessIdentity {
    pid_t pid { 0 };
    std::uint64_t start_time { 0 }; // from /proc/<pid>/stat: tells a reused pid apart
};

struct RunningExtension {
    pid_t pid { 0 }; // the extension's latest process; it may be ending or about to start again
    std::uint64_t start_time { 0 };
    ProcessIdentity supervisor;
    ExtensionProperties properties;
};

// The recorded extension of `identifier` while its supervisor runs.
std::optional<RunningExtension> find_running(std::filesystem::path const& state_directory, std::string const& identifier);

// Starts `executable` under a supervisor in a session of its own, not a child
// of this process, with standard input from /dev/null and the output of both
// appended to `output`; returns once the first start has worked and is recorded.
Result<RunningExtension> launch(std::filesystem::path const& state_directory, std::filesystem::path const& executable,
    ExtensionProperties const&, std::filesystem::path const& output);

// Ends the supervision and the extension: asks both to end, ends them after
// `grace`; returns once they are gone.
Result<> stop(RunningExtension const&, std::chrono::milliseconds grace);

}
