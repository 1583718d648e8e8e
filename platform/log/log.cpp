/*
 * Builds one process-wide State on first use: the filter parsed from QUILLANE_LOG, and a single
 * spdlog logger on standard error coloured as QUILLANE_LOG_STYLE asks. enabled and write both
 * consult that filter. write cuts an overlong message, logs it with its target as a prefix, and
 * passes the same message to the observer. The observer is held by shared_ptr so that it can be
 * copied out under the lock and called after the lock is released; set_observer can therefore
 * replace it while a call is still running.
 */
#include <platform/log/log.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace platform::log {

namespace {

std::string_view trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A directive target covers a target only up to a "::" boundary. "vcam" covers "vcam" and
// "vcam::x", but not "vcam_core".
bool covers(std::string_view directive_target, std::string_view target)
{
    if (!target.starts_with(directive_target))
        return false;
    auto const rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

// Only letters, digits and _ : - . are allowed, so a directive such as "bad target=warn" is
// reported instead of being applied.
bool valid_target(std::string_view target)
{
    if (target.empty())
        return false;
    for (char c : target) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::Error:
        return spdlog::level::err;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Info:
        return spdlog::level::info;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Trace:
        return spdlog::level::trace;
    case Level::Off:
        break;
    }
    // Off, and any value not named above, maps to spdlog's off. write never reaches this case with
    // Off, because the filter refuses it.
    return spdlog::level::off;
}

// The message's first record_limit bytes, less a character cut in two, and
// how many bytes did not fit.
std::string cut_record(std::string_view message)
{
    auto kept = record_limit;
    // Steps back over at most three UTF-8 continuation bytes (10xxxxxx), so a character split by
    // the cut is dropped whole. Take a 3-byte character at bytes 4095..4097: kept starts at 4096,
    // which is a continuation byte, so kept becomes 4095 and the record reports size - 4095 bytes
    // cut. The caller calls this only when size > record_limit, so message[kept] exists.
    auto const continuation = [&](std::size_t at) { return (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80; };
    for (int back = 0; back < 3 && kept > 0 && continuation(kept); ++back)
        --kept;
    return fmt::format("{} [{} bytes cut]", message.substr(0, kept), message.size() - kept);
}

struct State {
    Filter filter;
    std::shared_ptr<spdlog::logger> logger;
    std::mutex observer_mutex;
    std::shared_ptr<Observer const> observer;
};

State& state()
{
    // The local static is initialised once, even when several threads log for the first time
    // together. The environment is therefore read, and bad directives reported, a single time.
    static State* s = [] {
        auto* s = new State; // lives to the very end: log lines may come from exit handlers

        char const* spec = std::getenv("QUILLANE_LOG");
        // When QUILLANE_LOG is unset, default_filter applies. When it is set but empty, parse sees
        // no directives, and the level stays Error.
        auto parsed = Filter::parse(spec ? std::string_view(spec) : default_filter);
        for (auto const& bad : parsed.bad_directives)
            std::fprintf(stderr, "QUILLANE_LOG: ignoring directive that does not parse: \"%s\"\n", bad.c_str());
        s->filter = std::move(parsed.filter);

        auto mode = spdlog::color_mode::automatic;
        if (char const* style = std::getenv("QUILLANE_LOG_STYLE")) {
            std::string_view const value(style);
            if (value == "always")
                mode = spdlog::color_mode::always;
            else if (value == "never")
                mode = spdlog::color_mode::never;
            else if (value != "auto")
                std::fprintf(stderr, "QUILLANE_LOG_STYLE: ignoring \"%s\" (auto, always or never)\n", style);
        }
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
        s->logger = std::make_shared<spdlog::logger>("quillane", std::move(sink));
        // The filter has already decided by the time spdlog sees a line, so the logger's own level
        // must let everything through.
        s->logger->set_level(spdlog::level::trace);
        s->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
        // Flushing from trace upward flushes after every line.
        s->logger->flush_on(spdlog::level::trace);
        return s;
    }();
    return *s;
}

}

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Off:
        return "off";
    case Level::Error:
        return "error";
    case Level::Warn:
        return "warn";
    case Level::Info:
        return "info";
    case Level::Debug:
        return "debug";
    case Level::Trace:
        return "trace";
    }
    return "?";
}

std::optional<Level> parse_level(std::string_view text)
{
    // Comparison ignores case, so "WARN" and "Warn" both give Warn.
    std::string lower(text);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto level : { Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace }) {
        if (lower == level_name(level))
            return level;
    }
    return std::nullopt;
}

Filter::Parsed Filter::parse(std::string_view spec)
{
    Parsed parsed;
    // Example: "info,vcam=debug, ,bad target=warn" sets the default to Info, adds vcam at Debug,
    // skips the blank item, and lists "bad target=warn" as bad.
    while (!spec.empty()) {
        auto const comma = spec.find(',');
        auto const item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view {} : spec.substr(comma + 1);
        if (item.empty())
            continue;

        auto const equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = parse_level(item))
                parsed.filter.m_default = *level;
            else
                parsed.bad_directives.emplace_back(item);
            continue;
        }
        auto const target = trim(item.substr(0, equals));
        auto const level = parse_level(trim(item.substr(equals + 1)));
        if (!valid_target(target) || !level) {
            parsed.bad_directives.emplace_back(item);
            continue;
        }
        // A later directive for the same target replaces the earlier one.
        std::erase_if(parsed.filter.m_directives, [&](Directive const& d) { return d.target == target; });
        parsed.filter.m_directives.push_back({ std::string(target), *level });
    }
    return parsed;
}

// With "livekit=warn" and "livekit::rtc=debug", the target "livekit::rtc::peer" matches both and
// takes Debug from the longer directive. "livekit_api" matches neither and takes the default.
Level Filter::level_for(std::string_view target) const
{
    Directive const* best = nullptr;
    for (auto const& directive : m_directives) {
        if (covers(directive.target, target) && (!best || directive.target.size() > best->target.size()))
            best = &directive;
    }
    return best ? best->level : m_default;
}

void init() { (void)state(); }

bool enabled(Level level, std::string_view target)
{
    return state().filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message)
{
    auto& s = state();
    // Checked again here because write can also be called directly, not only through log().
    if (!s.filter.enabled(level, target))
        return;
    // cut owns the shortened text and message then points into it, so cut has to outlive the
    // logger and observer calls below.
    std::string cut;
    if (message.size() > record_limit) {
        cut = cut_record(message);
        message = cut;
    }
    s.logger->log(to_spdlog(level), "{}: {}", target, message);

    // Copied under the lock and called after it is released, so an observer may itself log or call
    // set_observer.
    std::shared_ptr<Observer const> observer;
    {
        std::lock_guard lock(s.observer_mutex);
        observer = s.observer;
    }
    if (observer)
        (*observer)(level, target, message);
}

void set_observer(Observer observer)
{
    auto& s = state();
    // An empty function is stored as null, which the check in write then skips.
    auto shared = observer ? std::make_shared<Observer const>(std::move(observer)) : nullptr;
    std::lock_guard lock(s.observer_mutex);
    s.observer = std::move(shared);
}

}
