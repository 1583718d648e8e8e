#pragma once
// The leveled logging facade. Every line carries a target, the emitting module's
// path ("vcam_core", "quillane_desktop::tray"). Which lines pass is decided by the
// filter read once from QUILLANE_LOG; colour by QUILLANE_LOG_STYLE.
// Thread-safe; callable from any thread, including foreign callback threads.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

enum class Level { Off, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level);
std::optional<Level> parse_level(std::string_view);

// A parsed QUILLANE_LOG value: "level" and "target=level" directives, comma-separated.
// A target directive covers that target and every target below it at "::"
// boundaries; the longest matching target wins, then the bare level.
class Filter {
public:
    struct Parsed;
    static Parsed parse(std::string_view spec);

    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const { return level != Level::Off && level <= level_for(target); }

private:
    struct Directive {
        std::string target;
        Level level;
    };
    Level m_default { Level::Error };
    std::vector<Directive> m_directives;
};

struct Filter::Parsed {
    Filter filter;
    std::vector<std::string> bad_directives;
};

inline constexpr std::string_view default_filter = "info,livekit=warn,libwebrtc=warn";

// Reads QUILLANE_LOG and QUILLANE_LOG_STYLE. Called implicitly by the first log
// line; calling it earlier reports bad directives at start-up. Idempotent.
void init();

// A longer message is cut to this many bytes (at a character boundary), and
// the record says how many bytes were cut: a page's argument or an engine
// record can be megabytes, and each would be written whole.
inline constexpr std::size_t record_limit = 4096;

bool enabled(Level, std::string_view target);
void write(Level, std::string_view target, std::string_view message);

// Every line that passes the filter is also handed to the observer (tests read
// the system's log lines this way). One observer at a time; empty removes it.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer);

template<typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (!enabled(level, target))
        return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    log(Level::Error, target, format, std::forward<Args>(args)...);
}

template<typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}

template<typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    log(Level::Info, target, format, std::forward<Args>(args)...);
}

template<typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}

}
