#pragma once
// The shell's Unix-socket listener (the single-instance guard and the test
// control path): a thread of its own serving one line at a time per
// connection. The socket's folder must be a private folder of this user,
// every peer must be this user, and a line longer than the cap ends its
// connection. A line the handler refuses, or one that makes it throw, ends
// that connection with a debug line and nothing else.

#include <platform/base/error.h>
#include <platform/base/unique_fd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::shell {

class UnixListener {
public:
    // One peer's connection, as the handler sees it; listener thread only.
    class Connection {
    public:
        // Sends `line` and a newline.
        void send(std::string_view line);
        // Closes the connection once the handler returns.
        void close() { m_closing = true; }
        // Closes it and says why in a debug line.
        void refuse(std::string_view reason);

    private:
        friend class UnixListener;
        Connection(std::string_view listener_name, int fd)
            : m_listener_name(listener_name)
            , m_fd(fd)
        {
        }
        std::string_view m_listener_name;
        int m_fd;
        bool m_closing { false };
    };
    using LineHandler = std::function<void(Connection&, std::string line)>;

    // `name` goes into error and debug lines. Replaces a stale socket at `path`.
    static Result<std::unique_ptr<UnixListener>> start(std::string name, std::filesystem::path socket_path, size_t max_line, LineHandler on_line);
    // Stops the thread, closes every connection and removes the socket.
    ~UnixListener();

    std::filesystem::path const& socket_path() const { return m_socket_path; }

private:
    UnixListener() = default;
    void serve();

    std::string m_name;
    std::filesystem::path m_socket_path;
    size_t m_max_line { 0 };
    LineHandler m_on_line;
    UniqueFd m_listen_fd;
    UniqueFd m_wake_read;
    UniqueFd m_wake_write;
    std::thread m_thread;
};

}
