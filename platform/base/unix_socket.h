#pragma once
// Unix sockets between processes of this user: the address of a path, who the
// peer is, and a send that hands over all of its bytes.

#include <chrono>
#include <optional>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include <platform/base/error.h>
#include <platform/base/unique_fd.h>

namespace platform {

// A Unix socket address for `path`, or an error when it does not fit.
Result<sockaddr_un> unix_socket_address(std::filesystem::path const& path);

// Connects a new socket of `type` (SOCK_STREAM, SOCK_SEQPACKET) to `path`
// without blocking: a listener whose backlog is full fails it at once, with
// EAGAIN in `error_number`. The socket stays non-blocking.
Result<UniqueFd> connect_unix_socket(std::filesystem::path const& path, int type, int& error_number);

// The process, user and group at the other end of a connected socket.
Result<ucred> peer_credentials(int fd);

// Whether the peer runs as this user; false also when that cannot be told.
bool peer_is_this_user(int fd);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); false past the deadline.
bool wait_until_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Sends all of `data`, never raising SIGPIPE; false once the socket fails.
// With a deadline, a full non-blocking socket is waited for until then.
bool send_all(int fd, std::string_view data, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}
