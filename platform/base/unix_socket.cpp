/*
 * Thin wrappers over POSIX Unix sockets: an address built from a path, a non-blocking connect that
 * also hands back errno, the peer's credentials, and a send loop that can poll until a deadline.
 * send_all calls wait_until_ready when a non-blocking socket is full, and connect_unix_socket
 * builds its address with unix_socket_address.
 */
#include <platform/base/unix_socket.h>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace platform {

bool wait_until_ready(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Rounds the time left up to whole milliseconds, so 0.3 ms left polls for 1 ms instead of
        // spinning with a zero timeout; a passed deadline gives 0 or less.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready { .fd = fd, .events = events, .revents = 0 };
        int const got = ::poll(&ready, 1, int(left));
        if (got > 0)
            return true;
        // An interrupted poll, or one that timed out (0), loops to recompute the time left; any
        // other error gives up.
        if (got < 0 && errno != EINTR)
            return false;
    }
}

Result<sockaddr_un> unix_socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, so a path as long as sun_path itself is
    // rejected.
    if (path.native().size() >= sizeof(address.sun_path))
        return fail("socket path too long: {}", path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

Result<UniqueFd> connect_unix_socket(std::filesystem::path const& path, int type, int& error_number)
{
    // Zeroed first, so a failure in the address step, which is not an OS call, leaves no stale
    // errno for a caller that tests for EAGAIN.
    error_number = 0;
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error_number = errno;
        return std::unexpected(Error::from_errno("socket", error_number));
    }
    auto const address = TRY(unix_socket_address(path));
    if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        error_number = errno;
        return std::unexpected(Error::from_errno(fmt::format("connect {}", path.string()), error_number));
    }
    return fd;
}

Result<ucred> peer_credentials(int fd)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return std::unexpected(Error::from_errno("peer credentials", errno));
    return peer;
}

bool peer_is_this_user(int fd)
{
    auto const peer = peer_credentials(fd);
    // A failed credential lookup counts as another user.
    return peer && peer->uid == ::geteuid();
}

bool send_all(int fd, std::string_view data, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE.
        ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        // Without a deadline, a full socket fails at once; with one, the loop polls for POLLOUT
        // and then retries the send.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline && wait_until_ready(fd, POLLOUT, *deadline))
            continue;
        // A send of zero bytes counts as failure, so the loop cannot spin without progress.
        if (written <= 0)
            return false;
        // A partial write resends only the rest.
        data.remove_prefix(size_t(written));
    }
    return true;
}

}
