#pragma once
// A child process started by a test: its standard output read on a thread of
// its own (a chatty child never stalls on a full pipe) and kept line by line,
// its standard input a pipe or /dev/null, its standard error the test's own or
// a file. Killed and reaped when dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace test_support {

struct ChildOptions {
    std::vector<std::string> argv {};
    // "NAME=value" entries. Each replaces what this process has under NAME, so
    // a value the user's environment already holds never reaches the child; a
    // bare "NAME" removes the variable.
    std::vector<std::string> environment {};
    // Standard error is appended to this file; empty: the test's own.
    std::filesystem::path stderr_file {};
    // Standard input is a pipe the test writes to; else /dev/null.
    bool with_stdin { false };
};

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    explicit ChildProcess(ChildOptions);
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    // False when the program could not be started (the reason went to standard error).
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // The next line not taken yet, or nothing once `within` has passed or the output has ended.
    std::optional<std::string> next_line(Clock::duration within);
    // Takes lines until one starts with `prefix`. The default wait is generous:
    // it only matters when a test is failing.
    std::optional<std::string> expect(std::string_view prefix, Clock::duration within = std::chrono::seconds(60));
    // The index of the first line at or after `from` that `matches`, taken or not.
    std::optional<std::size_t> wait_for_line(std::function<bool(std::string const&)> const& matches, std::size_t from = 0,
        Clock::duration within = std::chrono::seconds(60)) const;
    // Every complete line so far, taken or not.
    std::vector<std::string> lines() const;
    // Everything read so far, as written.
    std::string output() const;

    void write(std::string_view text);
    void close_stdin();
    void signal(int number);
    // The exit status (128 + the signal's number when one ended it), or nothing while it still runs after `within`.
    std::optional<int> wait(Clock::duration within);
    // Ends it with SIGKILL (continuing it first, if stopped) and reaps it.
    void kill();

private:
    void read_output(int fd, int stop_fd);

    pid_t m_pid { -1 };
    bool m_reaped { false };
    int m_status { -1 };
    int m_stdin { -1 };
    std::thread m_reader;
    int m_stop_reader[2] { -1, -1 }; // a pipe: written to end the reader early

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_text;
    std::size_t m_line_start { 0 }; // where the line being read starts in m_text
    std::vector<std::string> m_lines;
    std::size_t m_taken { 0 };
    bool m_ended { false };
};

}
