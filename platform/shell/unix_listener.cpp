#include <platform/shell/unix_listener.h>

#include <platform/base/private_directory.h>
#include <platform/base/unix_socket.h>
#include <platform/log/log.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace platform::shell {

namespace {

constexpr std::string_view LOG_TARGET = "shell";

}

void UnixListener::Connection::send(std::string_view line)
{
    if (!send_all(m_fd, std::string(line) + "\n"))
        m_closing = true;
}

void UnixListener::Connection::refuse(std::string_view reason)
{
    log::debug(LOG_TARGET, "{}: refused a message: {}", m_listener_name, reason);
    m_closing = true;
}

Result<std::unique_ptr<UnixListener>> UnixListener::start(std::string name, std::filesystem::path socket_path, size_t max_line, LineHandler on_line)
{
    auto folder = socket_path.has_parent_path() ? socket_path.parent_path() : std::filesystem::path(".");
    auto presence = inspect_private_directory(folder);
    if (!presence)
        return fail("{}: {}", name, presence.error().message());
    if (*presence != DirectoryPresence::Private)
        return fail("{}: {} does not exist", name, folder.string());
    auto address = TRY(unix_socket_address(socket_path));

    std::unique_ptr<UnixListener> listener(new UnixListener());
    listener->m_listen_fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener->m_listen_fd)
        return std::unexpected(Error::from_errno(fmt::format("{}: socket", name), errno));
    ::unlink(socket_path.c_str());
    if (::bind(listener->m_listen_fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
        || ::listen(listener->m_listen_fd.get(), 8) != 0)
        return std::unexpected(Error::from_errno(fmt::format("{}: listen on {}", name, socket_path.string()), errno));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno(fmt::format("{}: pipe", name), errno));
    listener->m_wake_read = UniqueFd(wake[0]);
    listener->m_wake_write = UniqueFd(wake[1]);
    listener->m_name = std::move(name);
    listener->m_socket_path = std::move(socket_path);
    listener->m_max_line = max_line;
    listener->m_on_line = std::move(on_line);
    listener->m_thread = std::thread([raw = listener.get()] { raw->serve(); });
    return listener;
}

void UnixListener::serve()
{
    // Connection fd -> what it sent past its last full line.
    std::map<int, std::string> buffers;
    auto drop = [&](int fd) {
        ::close(fd);
        buffers.erase(fd);
    };
    std::vector<pollfd> watched;
    for (;;) {
        watched.assign({ { .fd = m_listen_fd.get(), .events = POLLIN, .revents = 0 }, { .fd = m_wake_read.get(), .events = POLLIN, .revents = 0 } });
        for (auto const& [fd, buffer] : buffers)
            watched.push_back({ .fd = fd, .events = POLLIN, .revents = 0 });
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            log::error(LOG_TARGET, "{}: poll: {}", m_name, std::strerror(errno));
            break;
        }
        if (watched[1].revents)
            break;
        if (watched[0].revents) {
            int client = ::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0 && !peer_is_this_user(client)) {
                log::debug(LOG_TARGET, "{}: refused a peer of another user", m_name);
                ::close(client);
            } else if (client >= 0) {
                buffers.emplace(client, std::string());
            }
        }
        for (size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents)
                continue;
            int fd = watched[i].fd;
            char chunk[65536];
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                drop(fd);
                continue;
            }
            auto& buffer = buffers[fd];
            buffer.append(chunk, size_t(got));
            Connection connection(m_name, fd);
            for (size_t end; !connection.m_closing && (end = buffer.find('\n')) != std::string::npos;) {
                auto line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                try {
                    m_on_line(connection, std::move(line));
                } catch (std::exception const& error) {
                    connection.refuse(error.what());
                } catch (...) {
                    connection.refuse("an unknown exception");
                }
            }
            if (!connection.m_closing && buffer.size() > m_max_line)
                connection.refuse(fmt::format("a line longer than {} bytes", m_max_line));
            if (connection.m_closing)
                drop(fd);
        }
    }
    for (auto const& [fd, buffer] : buffers)
        ::close(fd);
}

UnixListener::~UnixListener()
{
    if (m_thread.joinable()) {
        (void)!::write(m_wake_write.get(), "x", 1);
        m_thread.join();
    }
    if (m_listen_fd) {
        m_listen_fd.reset();
        ::unlink(m_socket_path.c_str());
    }
}

}
