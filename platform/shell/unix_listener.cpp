/*
 * Serves newline-ended lines over a Unix stream socket on a thread of its own. `start` checks the
 * folder, binds a non-blocking socket, makes a wake pipe and only then starts `serve`. `serve`
 * polls the pipe, the listening socket and each peer. Whole lines go to the handler one at a time
 * through a `Connection` that appends answers to the peer's `unsent` buffer. While answers wait,
 * the peer is polled only for writing, so its later lines stay buffered. The destructor writes to
 * the pipe to end the loop and joins the thread before closing the socket.
 */
#include <platform/shell/unix_listener.h>

#include <platform/base/private_directory.h>
#include <platform/base/unix_socket.h>
#include <platform/log/log.h>

#include <algorithm>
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

// Only buffers the line; `serve` sends it after the handler returns.
void UnixListener::Connection::send(std::string_view line)
{
    m_unsent.append(line);
    m_unsent.push_back('\n');
}

// Only marks the connection for closing; answers already buffered are still sent first.
void UnixListener::Connection::refuse(std::string_view reason)
{
    log::debug(LOG_TARGET, "{}: refused a message: {}", m_listener_name, reason);
    m_closing = true;
}

Result<std::unique_ptr<UnixListener>> UnixListener::start(std::string name, std::filesystem::path socket_path, Limits limits, LineHandler on_line)
{
    // A bare file name uses the current directory as its folder.
    auto folder = socket_path.has_parent_path() ? socket_path.parent_path() : std::filesystem::path(".");
    auto presence = inspect_private_directory(folder);
    if (!presence)
        return fail("{}: {}", name, presence.error().message());
    if (*presence != DirectoryPresence::Private)
        return fail("{}: {} does not exist", name, folder.string());
    auto address = TRY(unix_socket_address(socket_path));

    // `new` is used because the constructor is private.
    std::unique_ptr<UnixListener> listener(new UnixListener());
    listener->m_listen_fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener->m_listen_fd)
        return std::unexpected(Error::from_errno(fmt::format("{}: socket", name), errno));
    ::unlink(socket_path.c_str());
    // The stale file was unlinked just before, because `bind` fails on an existing path; up to 8
    // pending connections wait in the backlog.
    if (::bind(listener->m_listen_fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
        || ::listen(listener->m_listen_fd.get(), 8) != 0)
        return std::unexpected(Error::from_errno(fmt::format("{}: listen on {}", name, socket_path.string()), errno));
    // `serve` polls the read end, and the destructor writes one byte to the write end to stop it.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno(fmt::format("{}: pipe", name), errno));
    listener->m_wake_read = UniqueFd(wake[0]);
    listener->m_wake_write = UniqueFd(wake[1]);
    listener->m_name = std::move(name);
    listener->m_socket_path = std::move(socket_path);
    listener->m_limits = limits;
    listener->m_on_line = std::move(on_line);
    // The thread starts only after every field is set, and the destructor joins it before the
    // members go.
    listener->m_thread = std::thread([raw = listener.get()] { raw->serve(); });
    return listener;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long accepting waits when no descriptor is left for a new peer.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

struct Peer {
    UniqueFd fd;
    // What it sent past its last full line.
    std::string received;
    // Answers it has not taken yet; its next lines wait for them.
    std::string unsent;
    bool closing { false };
    // Set to the maximum time point when no idle limit is set, so the peer is never closed as
    // idle.
    Clock::time_point idle_until;
};

// False once the peer has gone.
bool send_some(Peer& peer)
{
    while (!peer.unsent.empty()) {
        // `MSG_NOSIGNAL` turns a vanished peer into an error return rather than a signal; a
        // zero-byte write also counts as gone.
        ssize_t written = ::send(peer.fd.get(), peer.unsent.data(), peer.unsent.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (written <= 0)
            return false;
        peer.unsent.erase(0, size_t(written));
    }
    return true;
}

}

void UnixListener::serve()
{
    // Keyed by descriptor; erasing an entry closes its socket through `UniqueFd`.
    std::map<int, Peer> peers;
    auto const idle_deadline = [&] { return m_limits.idle ? Clock::now() + *m_limits.idle : Clock::time_point::max(); };
    Clock::time_point accept_paused_until {};
    bool at_descriptor_limit = false;

    // Handles the full lines it has sent while it has no answer waiting; false
    // once it is to be dropped.
    auto handle_lines = [&](Peer& peer) {
        // The loop stops as soon as an answer cannot be flushed. If "a\nb\n" arrives in one read
        // and a's answer stays partly unsent, "b" waits in `received` until the flush path calls
        // this again.
        for (size_t end; !peer.closing && peer.unsent.empty() && (end = peer.received.find('\n')) != std::string::npos;) {
            auto line = peer.received.substr(0, end);
            peer.received.erase(0, end + 1);
            peer.idle_until = idle_deadline();
            // The `Connection` writes straight into this peer's `unsent`, and its closing flag is
            // copied back after each line.
            Connection connection(m_name, peer.unsent);
            try {
                m_on_line(connection, std::move(line));
            } catch (std::exception const& error) {
                connection.refuse(error.what());
            } catch (...) {
                connection.refuse("an unknown exception");
            }
            peer.closing = connection.m_closing;
            if (!send_some(peer))
                return false;
        }
        // A buffer over the cap with no newline is refused at once. With `max_line` 4096, 5000
        // bytes and no newline drop the peer, along with any answers still unsent.
        if (!peer.closing && peer.received.size() > m_limits.max_line && peer.received.find('\n') == std::string::npos) {
            Connection(m_name, peer.unsent).refuse(fmt::format("a line longer than {} bytes", m_limits.max_line));
            return false;
        }
        // A closing peer with answers still pending is kept until they have been flushed.
        return !(peer.closing && peer.unsent.empty());
    };

    std::vector<pollfd> watched;
    for (;;) {
        auto now = Clock::now();
        // Left out of the poll while it may not accept: it stays readable, and would spin.
        bool const paused = now < accept_paused_until;
        bool const accepting = peers.size() < m_limits.max_connections && !paused;
        auto wake_at = paused ? accept_paused_until : Clock::time_point::max();
        // Slot 0 is the wake pipe and slot 1 the listening socket, or -1, which poll ignores; peer
        // slots follow from 2.
        watched.assign({ { .fd = m_wake_read.get(), .events = POLLIN, .revents = 0 }, { .fd = accepting ? m_listen_fd.get() : -1, .events = POLLIN, .revents = 0 } });
        for (auto const& [fd, peer] : peers) {
            watched.push_back({ .fd = fd, .events = short(peer.unsent.empty() ? POLLIN : POLLOUT), .revents = 0 });
            wake_at = std::min(wake_at, peer.idle_until);
        }
        int timeout = -1;
        if (wake_at != Clock::time_point::max())
            timeout = int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count()));
        if (::poll(watched.data(), watched.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            log::error(LOG_TARGET, "{}: poll: {}", m_name, std::strerror(errno));
            break;
        }
        // Any event on the pipe ends the loop, and the peers are closed as `peers` goes out of
        // scope.
        if (watched[0].revents)
            break;

        std::vector<int> gone;
        for (size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents)
                continue;
            int fd = watched[i].fd;
            auto& peer = peers.at(fd);
            // A peer with answers waiting was polled for writing, so it is flushed and its
            // buffered lines are handled again.
            if (!peer.unsent.empty()) {
                if (!send_some(peer) || !handle_lines(peer))
                    gone.push_back(fd);
                continue;
            }
            char chunk[65536];
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            // Zero means the peer closed, and any partial line it left is dropped.
            if (got <= 0) {
                gone.push_back(fd);
                continue;
            }
            peer.received.append(chunk, size_t(got));
            if (!handle_lines(peer))
                gone.push_back(fd);
        }
        now = Clock::now();
        for (auto const& [fd, peer] : peers) {
            if (peer.idle_until <= now && std::find(gone.begin(), gone.end(), fd) == gone.end()) {
                // `idle_until` is finite only when `idle` is set, so `m_limits.idle` holds a value
                // here.
                log::debug(LOG_TARGET, "{}: closed a connection idle for {} ms", m_name, m_limits.idle->count());
                gone.push_back(fd);
            }
        }
        // Erased after the scans, so no entry disappears while the map is being iterated.
        for (int fd : gone)
            peers.erase(fd);

        // Accepting runs after closed peers are erased, and takes at most one new connection per
        // round.
        if (watched[1].revents) {
            UniqueFd client(::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client) {
                int error = errno;
                // Only these resource errors pause accepting; any other failure is retried on the
                // next round.
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    // New peers wait in the backlog; those connected are served meanwhile.
                    accept_paused_until = Clock::now() + ACCEPT_PAUSE;
                    // The warning is logged once per run of failures and re-armed by the next
                    // accepted connection.
                    if (!at_descriptor_limit)
                        log::warn(LOG_TARGET, "{}: cannot accept a connection: {}; trying again every {} ms", m_name, std::strerror(error), ACCEPT_PAUSE.count());
                    at_descriptor_limit = true;
                }
            } else if (!peer_is_this_user(client.get())) {
                at_descriptor_limit = false;
                log::debug(LOG_TARGET, "{}: refused a peer of another user", m_name);
            } else {
                at_descriptor_limit = false;
                // The descriptor is read before `client` is moved into the peer.
                int fd = client.get();
                peers.emplace(fd, Peer { .fd = std::move(client), .received = {}, .unsent = {}, .closing = false, .idle_until = idle_deadline() });
            }
        }
    }
}

UnixListener::~UnixListener()
{
    // A thread that is not joinable was never started, so there is no loop to wake.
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
