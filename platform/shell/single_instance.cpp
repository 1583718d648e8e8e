// One instance per user and identifier: a lock file and a Unix socket in the
// user's runtime directory. A second launch sends its arguments and working
// directory over the socket, waits for the first to acknowledge, and exits 0.

#include <platform/shell/internal.h>
#include <platform/shell/unix_listener.h>

#include <platform/base/private_directory.h>
#include <platform/base/unix_socket.h>
#include <platform/log/log.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::shell {

namespace {

constexpr size_t MAX_MESSAGE = 1024 * 1024;
constexpr auto HAND_OVER_TIMEOUT = std::chrono::seconds(10);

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

[[noreturn]] void hand_over_and_exit(std::filesystem::path const& socket_path)
{
    auto address = unix_socket_address(socket_path);
    auto deadline = std::chrono::steady_clock::now() + HAND_OVER_TIMEOUT;
    // The first instance may hold the lock before its socket listens.
    while (address) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address) == 0) {
            char cwd[4096];
            Json message { { "args", own_arguments() }, { "cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "" } };
            if (send_all(fd.get(), message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n") && read_line(fd.get(), 10000) == "ok")
                std::_Exit(0);
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "another instance is running but did not take the hand-over\n");
    std::_Exit(1);
}

struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
};

Result<HandOver> read_hand_over(std::string const& line)
{
    auto message = Json::parse(line, nullptr, false);
    if (!message.is_object())
        return fail("not a JSON object");
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array())
        return fail("args is not an array");
    if (cwd == message.end() || !cwd->is_string())
        return fail("cwd is not a string");
    HandOver hand_over { {}, cwd->get<std::string>() };
    for (auto const& arg : *args) {
        if (!arg.is_string())
            return fail("an argument is not a string");
        hand_over.args.push_back(arg.get<std::string>());
    }
    return hand_over;
}

// A folder of this user's own, where no other user can take the name first.
Result<std::filesystem::path> home_runtime_dir()
{
    char const* cache = std::getenv("XDG_CACHE_HOME");
    char const* home = std::getenv("HOME");
    std::filesystem::path cache_home;
    if (cache && *cache)
        cache_home = cache;
    else if (home && *home)
        cache_home = std::filesystem::path(home) / ".cache";
    else
        return fail("neither XDG_CACHE_HOME nor HOME is set");
    if (::mkdir(cache_home.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(Error::from_errno(fmt::format("mkdir {}", cache_home.string()), errno));
    auto directory = cache_home / "quillane";
    TRY(make_private_directory(directory));
    return directory;
}

}

Result<std::filesystem::path> runtime_dir()
{
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path directory(runtime);
        TRY(make_private_directory(directory));
        return directory;
    }
    std::filesystem::path shared = fmt::format("/tmp/quillane-{}", ::geteuid());
    auto made = make_private_directory(shared);
    if (made)
        return shared;
    // Any user can take that name in /tmp first.
    auto own = home_runtime_dir();
    if (!own)
        return fail("{}; and no folder in the home to use instead: {}", made.error().message(), own.error().message());
    log::warn("shell", "{}; using {} instead", made.error().message(), own->string());
    return own;
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(std::string const& identifier, std::function<void(std::vector<std::string>, std::string)> on_second)
{
    auto directory = TRY(runtime_dir());
    auto lock_path = directory / (identifier + ".lock");
    auto socket_path = directory / (identifier + ".sock");
    TRY(unix_socket_address(socket_path));

    std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
    // The instance that ends removes the lock file while it holds it: a lock
    // taken on a file no longer at the path is taken again on the new one.
    for (;;) {
        guard->m_lock_fd = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!guard->m_lock_fd)
            return std::unexpected(Error::from_errno(fmt::format("single instance: open {}", lock_path.string()), errno));
        if (::flock(guard->m_lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return std::unexpected(Error::from_errno(fmt::format("single instance: lock {}", lock_path.string()), errno));
            hand_over_and_exit(socket_path);
        }
        struct stat held {}, at_path {};
        if (::fstat(guard->m_lock_fd.get(), &held) == 0 && ::stat(lock_path.c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino)
            break;
    }
    guard->m_lock_path = lock_path;

    auto on_line = [on_second = std::move(on_second)](UnixListener::Connection& connection, std::string line) {
        auto hand_over = read_hand_over(line);
        if (!hand_over) {
            connection.refuse(hand_over.error().message());
            return;
        }
        connection.send("ok");
        connection.close();
        if (on_second)
            on_second(std::move(hand_over->args), std::move(hand_over->cwd));
    };
    guard->m_listener = TRY(UnixListener::start("single instance", socket_path, MAX_MESSAGE, std::move(on_line)));
    return guard;
}

void SingleInstanceGuard::release()
{
    m_listener.reset();
    if (m_lock_fd) {
        ::unlink(m_lock_path.c_str());
        m_lock_fd.reset();
    }
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

}
