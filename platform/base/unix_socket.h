#pragma once
// Unix sockets between processes of this user: the address of a path, who the
// peer is, and a send that hands over all of its bytes.

#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include <platform/base/error.h>

namespace platform {

// A Unix socket address for `path`, or an error when it does not fit.
Result<sockaddr_un> unix_socket_address(std::filesystem::path const& path);

// The process, user and group at the other end of a connected socket.
Result<ucred> peer_credentials(int fd);

// Whether the peer runs as this user; false also when that cannot be told.
bool peer_is_this_user(int fd);

// Sends all of `data`, never raising SIGPIPE; false once the socket fails.
bool send_all(int fd, std::string_view data);

}
