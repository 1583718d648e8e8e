// One instance per user and identifier: a lock file and a Unix socket in the
// user's runtime directory. A second launch sends its arguments and working
// directory over the socket, waits for the first to acknowledge, and exits 0.

#include <platform/shell/internal.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::shell {

namespace {

constexpr size_t MAX_MESSAGE = 1024 * 1024;
constexpr auto HAND_OVER_TIMEOUT = std::chrono::seconds(10);

Result<sockaddr_un> socket_address(std::string const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return fail("socket path too long: {}", path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(size_t(written));
    }
    return true;
}

// Reads up to the first newline; empty on failure or when the peer stalls.
std::string read_line(int fd, int timeout_ms)
{
    std::string line;
    char buffer[4096];
    while (line.size() < MAX_MESSAGE) {
        pollfd ready { .fd = fd, .events = POLLIN, .revents = 0 };
        if (::poll(&ready, 1, timeout_ms) <= 0)
            return {};
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return {};
        line.append(buffer, size_t(got));
        if (auto end = line.find('\n'); end != std::string::npos)
            return line.substr(0, end);
    }
    return {};
}

std::vector<std::string> own_arguments()
{
    auto arguments = read_command_line();
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

[[noreturn]] void hand_over_and_exit(std::string const& socket_path)
{
    auto address = socket_address(socket_path);
    auto deadline = std::chrono::steady_clock::now() + HAND_OVER_TIMEOUT;
    // The first instance may hold the lock before its socket listens.
    while (address) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr const*>(&*address), sizeof *address) == 0) {
            char cwd[4096];
            Json message { { "args", own_arguments() }, { "cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "" } };
            bool acknowledged = write_all(fd, message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n") && read_line(fd, 10000) == "ok";
            ::close(fd);
            if (acknowledged)
                std::_Exit(0);
        } else if (fd >= 0) {
            ::close(fd);
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "another instance is running but did not take the hand-over\n");
    std::_Exit(1);
}

}

Result<std::filesystem::path> runtime_dir()
{
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path directory = runtime && *runtime ? std::filesystem::path(runtime) : std::filesystem::path(fmt::format("/tmp/quillane-{}", ::geteuid()));
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(Error::from_errno(fmt::format("mkdir {}", directory.string()), errno));
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0)
        return std::unexpected(Error::from_errno(fmt::format("stat {}", directory.string()), errno));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return fail("{} is not a private directory of this user", directory.string());
    return directory;
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(std::string const& identifier, std::function<void(std::vector<std::string>, std::string)> on_second)
{
    auto directory = TRY(runtime_dir());
    auto lock_path = (directory / (identifier + ".lock")).string();
    auto socket_path = (directory / (identifier + ".sock")).string();
    auto address = TRY(socket_address(socket_path));

    std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
    // The instance that ends removes the lock file while it holds it: a lock
    // taken on a file no longer at the path is taken again on the new one.
    for (;;) {
        guard->m_lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (guard->m_lock_fd < 0)
            return std::unexpected(Error::from_errno(fmt::format("single instance: open {}", lock_path), errno));
        if (::flock(guard->m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return std::unexpected(Error::from_errno(fmt::format("single instance: lock {}", lock_path), errno));
            hand_over_and_exit(socket_path);
        }
        struct stat held {}, at_path {};
        if (::fstat(guard->m_lock_fd, &held) == 0 && ::stat(lock_path.c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino)
            break;
        ::close(guard->m_lock_fd);
    }
    guard->m_lock_path = lock_path;

    ::unlink(socket_path.c_str());
    guard->m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (guard->m_listen_fd < 0)
        return std::unexpected(Error::from_errno("single instance: socket", errno));
    if (::bind(guard->m_listen_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 || ::listen(guard->m_listen_fd, 8) != 0)
        return std::unexpected(Error::from_errno(fmt::format("single instance: listen on {}", socket_path), errno));
    if (::pipe2(guard->m_wake_fd, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno("single instance: pipe", errno));
    guard->m_socket_path = socket_path;
    guard->m_on_second = std::move(on_second);
    guard->m_thread = std::thread([raw = guard.get()] { raw->listen_loop(); });
    return guard;
}

void SingleInstanceGuard::listen_loop()
{
    for (;;) {
        pollfd ready[2] = { { .fd = m_listen_fd, .events = POLLIN, .revents = 0 }, { .fd = m_wake_fd[0], .events = POLLIN, .revents = 0 } };
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready[1].revents)
            return;
        int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Only this user's own launches may hand over.
        ucred peer {};
        socklen_t size = sizeof peer;
        bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
        auto message = same_user ? Json::parse(read_line(client, 5000), nullptr, false) : Json();
        if (message.is_object() && message.contains("args") && message["args"].is_array()) {
            write_all(client, "ok\n");
            ::close(client);
            std::vector<std::string> args;
            for (auto const& arg : message["args"]) {
                if (arg.is_string())
                    args.push_back(arg.get<std::string>());
            }
            auto cwd = message.value("cwd", std::string());
            if (m_on_second)
                m_on_second(std::move(args), std::move(cwd));
        } else {
            ::close(client);
        }
    }
}

void SingleInstanceGuard::release()
{
    if (m_thread.joinable()) {
        (void)!::write(m_wake_fd[1], "x", 1);
        m_thread.join();
    }
    if (m_listen_fd >= 0) {
        ::close(m_listen_fd);
        ::unlink(m_socket_path.c_str());
        m_listen_fd = -1;
    }
    if (m_lock_fd >= 0) {
        ::unlink(m_lock_path.c_str());
        ::close(m_lock_fd);
        m_lock_fd = -1;
    }
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    release();
    for (int fd : m_wake_fd) {
        if (fd >= 0)
            ::close(fd);
    }
}

}
