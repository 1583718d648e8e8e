#include <platform/base/unix_socket.h>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace platform {

Result<sockaddr_un> unix_socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path))
        return fail("socket path too long: {}", path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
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
    return peer && peer->uid == ::geteuid();
}

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(size_t(written));
    }
    return true;
}

}
