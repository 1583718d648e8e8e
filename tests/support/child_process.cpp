/*
 * Starts a program with posix_spawn and reads its standard output on a thread of its own, which
 * splits it into lines under a mutex. A second pipe lets the destructor stop that thread even when
 * the output never ends. The reader fills m_text and m_lines and wakes m_changed. next_line and
 * expect wait on it and advance the shared m_taken cursor, while wait_for_line scans by index
 * without taking anything. wait and kill reap the child at most once and store m_reaped and
 * m_status, so later calls return the stored status.
 */
#include <tests/support/child_process.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tests/support/eventually.h>

// The current environment, read when each child is built, so setenv calls a test makes before
// constructing a child reach it.
extern char** environ;

namespace test_support {

namespace {

// For a bare "NAME", find gives npos and substr keeps the whole entry, so a bare name is its own
// name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Every inherited entry whose name an override mentions is dropped, then only the overrides
// holding '=' are appended. Example: inherited PLATFORM_RUNDIR=/inherited/run with override
// PLATFORM_RUNDIR=/own/run leaves only the override; a bare FOO drops FOO and adds nothing.
std::vector<std::string> child_environment(std::vector<std::string> const& overrides)
{
    std::set<std::string_view> replaced;
    for (auto const& entry : overrides)
        replaced.insert(name_of(entry));
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!replaced.contains(name_of(*entry)))
            environment.emplace_back(*entry);
    }
    // A bare NAME only removes the variable.
    std::copy_if(overrides.begin(), overrides.end(), std::back_inserter(environment), [](std::string const& entry) { return entry.find('=') != std::string::npos; });
    return environment;
}

// The null-ended array posix_spawn wants; the pointers stay valid only while `strings` is neither
// changed nor destroyed.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& string : strings)
        result.push_back(string.data());
    result.push_back(nullptr);
    return result;
}

}

ChildProcess::ChildProcess(ChildOptions options)
{
    // `in` stays {-1, -1} unless a stdin pipe is asked for. Every pipe is close-on-exec, so the
    // child keeps only the ends dup2 puts on its standard descriptors, because dup2 clears the
    // flag on the copy.
    int out[2], stop[2], in[2] = { -1, -1 };
    // A pipe that cannot be made aborts the whole test binary instead of leaving a half-built
    // object.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || (options.with_stdin && ::pipe2(in, O_CLOEXEC) != 0)) {
        std::perror("child process: pipe");
        std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!options.stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (options.with_stdin)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    auto environment = child_environment(options.environment);
    auto argv = pointers(options.argv);
    auto envp = pointers(environment);
    // argv[0] must be a path, since posix_spawn does not search PATH. On failure m_pid is -1, so
    // started() is false and signal, wait and kill do nothing. The reader still starts and sees
    // end of output once the parent closes out[1].
    if (int const error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()); error != 0) {
        std::fprintf(stderr, "child process: cannot start %s: %s\n", argv[0], std::strerror(error));
        m_pid = -1;
    }
    // The parent then closes its write end, so the reader sees end of file once the child, and
    // anything it handed the pipe to, closes theirs.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (options.with_stdin) {
        ::close(in[0]);
        // Only the write end is kept; close_stdin gives the child end of file.
        m_stdin = in[1];
    }
    m_stop_reader[0] = stop[0];
    m_stop_reader[1] = stop[1];
    // The thread uses `this`; the destructor joins it before any member goes away.
    m_reader = std::thread([this, fd = out[0]] {
        read_output(fd, m_stop_reader[0]);
        ::close(fd);
    });
}

ChildProcess::~ChildProcess()
{
    // Kill first, then close standard input. The stop byte makes the reader's poll return even
    // while a grandchild holds the output open.
    kill();
    close_stdin();
    // A grandchild may still hold the output open: do not wait for its end.
    (void)!::write(m_stop_reader[1], "x", 1);
    // Joined before the stop pipe is closed, so the reader never polls a closed descriptor.
    m_reader.join();
    ::close(m_stop_reader[0]);
    ::close(m_stop_reader[1]);
}

// The stop pipe is checked before reading, so a stop wins even while output is still arriving. A
// last line without a newline stays only in m_text.
void ChildProcess::read_output(int fd, int stop_fd)
{
    for (;;) {
        pollfd fds[] = { { fd, POLLIN, 0 }, { stop_fd, POLLIN, 0 } };
        // Retrying on EINTR keeps a signal sent to the test from ending the reader.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        char chunk[4096];
        auto const got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 means every writer has closed the pipe.
        if (got <= 0)
            break;
        std::lock_guard lock(m_mutex);
        m_text.append(chunk, std::size_t(got));
        // Example: m_text "ab\ncd" with m_line_start 0 adds "ab" and sets m_line_start to 3; "cd"
        // waits for its newline.
        for (auto newline = m_text.find('\n', m_line_start); newline != std::string::npos; newline = m_text.find('\n', m_line_start)) {
            m_lines.push_back(m_text.substr(m_line_start, newline - m_line_start));
            m_line_start = newline + 1;
        }
        m_changed.notify_all();
    }
    // Whatever ended the loop, waiters wake with m_ended set and stop waiting for more.
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

std::optional<std::string> ChildProcess::next_line(Clock::duration within)
{
    std::unique_lock lock(m_mutex);
    // A line already read is still returned after the end; nothing is returned once time runs out
    // or every line is taken.
    if (!m_changed.wait_for(lock, within, [&] { return m_taken < m_lines.size() || m_ended; }) || m_taken == m_lines.size())
        return std::nullopt;
    return m_lines[m_taken++];
}

// Lines that do not match are taken and lost to later next_line calls. Once the deadline passes,
// the negative remainder still returns a line that is already buffered.
std::optional<std::string> ChildProcess::expect(std::string_view prefix, Clock::duration within)
{
    auto const deadline = Clock::now() + within;
    while (auto line = next_line(deadline - Clock::now())) {
        if (line->starts_with(prefix))
            return line;
    }
    return std::nullopt;
}

// m_taken is left alone. `from` advances inside the predicate, so each wakeup checks only the
// lines added since the last one.
std::optional<std::size_t> ChildProcess::wait_for_line(std::function<bool(std::string const&)> const& matches, std::size_t from, Clock::duration within) const
{
    std::unique_lock lock(m_mutex);
    std::optional<std::size_t> found;
    m_changed.wait_for(lock, within, [&] {
        for (; from < m_lines.size(); ++from) {
            if (matches(m_lines[from])) {
                found = from;
                return true;
            }
        }
        return m_ended;
    });
    return found;
}

std::vector<std::string> ChildProcess::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string ChildProcess::output() const
{
    std::lock_guard lock(m_mutex);
    return m_text;
}

// Short writes and EINTR are retried; any other failure, including a closed m_stdin of -1, ends
// the call silently.
void ChildProcess::write(std::string_view text)
{
    while (!text.empty()) {
        auto const written = ::write(m_stdin, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(std::size_t(written));
    }
}

void ChildProcess::close_stdin()
{
    if (m_stdin >= 0)
        ::close(m_stdin);
    // Setting -1 makes a second call, such as the destructor's, do nothing.
    m_stdin = -1;
}

void ChildProcess::signal(int number)
{
    // Skipped once the child is reaped, because its pid may then belong to another process.
    if (started() && !m_reaped)
        ::kill(m_pid, number);
}

// Example: a child ended by SIGTERM gives 128 + 15 = 143. WUNTRACED is not passed, so a stopped
// child is not reported and wait gives nothing after `within`.
std::optional<int> ChildProcess::wait(Clock::duration within)
{
    if (!started())
        return std::nullopt;
    auto const deadline = Clock::now() + within;
    int status = 0;
    // m_reaped short-circuits, so a reaped pid is never waited for again; otherwise waitpid with
    // WNOHANG is polled each millisecond.
    bool const ended = m_reaped || eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                        std::chrono::duration_cast<std::chrono::milliseconds>(within));
    if (!ended)
        return std::nullopt;
    if (!m_reaped) {
        m_reaped = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // What it wrote last may still be in the pipe; a grandchild holding the pipe open only costs the rest of `within`.
        std::unique_lock lock(m_mutex);
        // Waits, up to the first deadline, for the reader to reach the end of the output.
        m_changed.wait_until(lock, deadline, [&] { return m_ended; });
    }
    return m_status;
}

void ChildProcess::kill()
{
    if (!started() || m_reaped)
        return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGKILL);
    int status = 0;
    // A blocking wait that is retried on EINTR; SIGKILL cannot be caught, so it returns once the
    // child has died.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_reaped = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}
