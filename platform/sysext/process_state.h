#pragma once
// What /proc says of a process: its state letter and its start time, which
// tells a reused pid apart. Shared by the stand-in and its supervisor.

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <sys/types.h>

namespace platform::sysext {

struct ProcessState {
    char state;
    std::uint64_t start_time;
};

inline std::optional<ProcessState> read_process_state(pid_t pid)
{
    std::ifstream file(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    auto const end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(end_of_name + 1));
    ProcessState state {};
    fields >> state.state;
    std::string skipped;
    for (int field = 4; field < 22; ++field) // fields 4 to 21 precede the start time
        fields >> skipped;
    fields >> state.start_time;
    if (!fields)
        return std::nullopt;
    return state;
}

}
