/*
 * Formats each Logger line with a timestamp to the microsecond, the subsystem, the process id, the
 * category and the level. It writes the line whole to standard error, appends it to the file named
 * by file_variable when that is set, and then hands the parts to the observer. The observer is one
 * process-wide value behind a mutex, so set_observer and writes from any thread see the same one.
 */
#include <platform/dispatch/unified_log.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace platform::unified_log {

namespace {

std::mutex s_observer_mutex;
Observer s_observer;

// Loops because write may take only part of the text. EINTR retries; any other error, or a write
// of zero bytes, abandons the rest of the line.
void write_whole(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto const written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

// Opened for each line: lines are few, and a moved or deleted file comes back.
void append_to_file(std::string_view line)
{
    char const* path = std::getenv(file_variable);
    if (!path || !*path)
        return;
    int const fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    write_whole(fd, line);
    ::close(fd);
}

}

Logger::Logger(std::string subsystem, std::string category)
    : m_subsystem(std::move(subsystem))
    , m_category(std::move(category))
{
}

void Logger::info(std::string_view message) const { write("info", message); }

void Logger::debug(std::string_view message) const { write("debug", message); }

void Logger::write(std::string_view level, std::string_view message) const
{
    // Split into whole seconds and the microseconds left over. At 12:00:03.250017 the seconds
    // print as the date and time, and the remainder prints as 250017, padded to six digits.
    auto const now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto const seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto const line = fmt::format("{:%Y-%m-%d %H:%M:%S}.{:06} {}[{}] <{}> {}: {}\n", seconds, (now - seconds).count(),
        m_subsystem, ::getpid(), m_category, level, message);
    write_whole(STDERR_FILENO, line);
    append_to_file(line);

    // The observer is called while the mutex is held, so set_observer waits until a call in
    // progress has returned.
    std::lock_guard lock(s_observer_mutex);
    if (s_observer)
        s_observer({ m_subsystem, m_category, message, level });
}

void set_observer(Observer observer)
{
    std::lock_guard lock(s_observer_mutex);
    s_observer = std::move(observer);
}

}
