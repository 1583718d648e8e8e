#pragma once
// A stand-in for the system log: each handle names a subsystem and a category,
// and every line goes to standard error and, when QUILLANE_UNIFIED_LOG_FILE
// names a file, is appended there too, one write per line, so that lines of
// several processes sharing the file never interleave. Thread-safe.

#include <functional>
#include <string>
#include <string_view>

namespace platform::unified_log {

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void info(std::string_view message) const;
    // Detail for whoever looks into a fault.
    void debug(std::string_view message) const;

    std::string const& subsystem() const { return m_subsystem; }
    std::string const& category() const { return m_category; }

private:
    void write(std::string_view level, std::string_view message) const;

    std::string m_subsystem;
    std::string m_category;
};

// Tests read the lines through an observer. One at a time; empty removes it.
struct Entry {
    std::string_view subsystem;
    std::string_view category;
    std::string_view message;
    std::string_view level; // "info" or "debug"
};
using Observer = std::function<void(Entry const&)>;
void set_observer(Observer);

inline constexpr char const* file_variable = "QUILLANE_UNIFIED_LOG_FILE";

}
