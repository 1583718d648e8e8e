#pragma once
// The shell's Unix-socket listener (the single-instance guard and the test
// control path): a thread of its own serving one line at a time per
// connection. The socket's folder must be a private folder of this user,
// every peer must be this user, and a line longer than the cap ends its
// connection. A line the handler refuses, or one that makes it throw, ends
// that connection with a debug line and nothing else. No peer can hold the
// thread: answers a peer does not take wait (and its next lines with them),
// past the connection cap new peers wait in the backlog, and a full
// descriptor table pauses accepting for a moment.

#include <platform/base/error.h>
#include <platform/base/unique_fd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace platform::shell {

class UnixListener {
public:
    // One peer's connection, as the handler sees it; listener thread only.
    class Connection {
    public:
        // Sends `line` and a newline, as soon as the peer takes them.
        void send(std::string_view line);
        // Closes the connection once what was sent has gone.
        void close() { m_closing = true; }
        // Closes it and says why in a debug line.
        void refuse(std::string_view reason);

    private:
        friend class UnixListener;
        Connection(std::string_view listener_name, std::string& unsent)
            : m_listener_name(listener_name)
            , m_unsent(unsent)
        {
        }
        std::string_view m_listener_name;
        std::string& m_unsent;
        bool m_closing { false };
    };
    using LineHandler = std::function<void(Connection&, std::string line)>;

    struct Limits {
        size_t max_line;
        size_t max_connections;
        // A connection that sends no full line for this long is closed; none
        // for a client that keeps its connection between requests.
        std::optional<std::chrono::milliseconds> idle;
    };

    // `name` goes into error and debug lines. Replaces a stale socket at `path`.
    static Result<std::unique_ptr<UnixListener>> start(std::string name, std::filesystem::path socket_path, Limits limits, LineHandler on_line);
    // Stops the thread, closes every connection and removes the socket.
    ~UnixListener();

    std::filesystem::path const& socket_path() const { return m_socket_path; }

private:
    UnixListener() = default;
    void serve();

    std::string m_name;
    std::filesystem::path m_socket_path;
    Limits m_limits {};
    LineHandler m_on_line;
    UniqueFd m_listen_fd;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    std::thread m_thread;
};

}
