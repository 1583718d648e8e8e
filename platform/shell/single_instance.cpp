// One instance per user and identifier: a lock file and a Unix socket in the
// user's runtime directory. A second launch sends its arguments and working
// directory over the socket, waits for the first to acknowledge, and exits 0.

#include <platform/shell/internal.h>
#include <platform/shell/unix_listener.h>

#include <platform/base/private_directory.h>
#include <platform/base/runtime_folder.h>
#include <platform/base/unix_socket.h>
#include <platform/log/log.h>

#include <chrono>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::shell {

namespace {

constexpr size_t MAX_MESSAGE = 1024 * 1024;
constexpr auto HAND_OVER_TIMEOUT = std::chrono::seconds(10);
// A launch sends its one line as soon as it has connected.
constexpr size_t MAX_CONNECTIONS = 16;
constexpr auto IDLE_LIMIT = std::chrono::seconds(3);

// Reads up to the first newline; empty on failure or past the deadline.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string line;
    char buffer[4096];
    while (line.size() < MAX_MESSAGE && wait_until_ready(fd, POLLIN, deadline)) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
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

// One try at handing this launch over to the instance listening at
// `socket_path`; true once it has taken it. Never waits past the deadline: a
// full backlog fails the connect at once instead of blocking it.
bool try_hand_over(std::filesystem::path const& socket_path, std::chrono::steady_clock::time_point deadline)
{
    int error_number = 0;
    auto fd = connect_unix_socket(socket_path, SOCK_STREAM, error_number);
    if (!fd)
        return false;
    char cwd[4096];
    Json message { { "args", own_arguments() }, { "cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "" } };
    return send_all(fd->get(), message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", deadline) && read_line(fd->get(), deadline) == "ok";
}

// This launch's hold on the lock file, or an empty descriptor while another
// process holds it.
Result<UniqueFd> try_lock(std::filesystem::path const& lock_path)
{
    // The instance that ends removes the lock file while it holds it: a lock
    // taken on a file no longer at the path is taken again on the new one.
    for (;;) {
        UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd)
            return std::unexpected(Error::from_errno(fmt::format("single instance: open {}", lock_path.string()), errno));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return std::unexpected(Error::from_errno(fmt::format("single instance: lock {}", lock_path.string()), errno));
            return UniqueFd();
        }
        struct stat held {}, at_path {};
        if (::fstat(fd.get(), &held) == 0 && ::stat(lock_path.c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino)
            return fd;
    }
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

bool uses_xdg_runtime_dir()
{
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime;
}

Result<std::filesystem::path> find_runtime_dir()
{
    if (uses_xdg_runtime_dir()) {
        std::filesystem::path directory(std::getenv("XDG_RUNTIME_DIR"));
        TRY(make_private_directory(directory));
        return directory;
    }
    auto made = TRY(make_runtime_folder(runtime_folder_places("quillane"), [](std::filesystem::path const& folder) -> Result<std::filesystem::path> {
        TRY(make_private_directory(folder, { .parents = true }));
        return folder;
    }));
    if (!made.passed_over.empty())
        log::warn("shell", "{}; using {} instead", made.passed_over, made.path.string());
    return made.path;
}

// The socket of an instance running in the other of the two places: it
// started while another user held the name in /tmp, which is free again now.
std::optional<std::filesystem::path> instance_elsewhere(std::string const& identifier, std::filesystem::path const& directory)
{
    if (uses_xdg_runtime_dir())
        return std::nullopt;
    auto places = runtime_folder_places("quillane");
    for (auto const& place : { std::optional(places.shared), places.own }) {
        if (!place || *place == directory)
            continue;
        auto presence = inspect_private_directory(*place);
        if (!presence || *presence != DirectoryPresence::Private)
            continue;
        UniqueFd lock(::open((*place / (identifier + ".lock")).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return *place / (identifier + ".sock");
    }
    return std::nullopt;
}

}

Result<std::filesystem::path> runtime_dir()
{
    // Once a process: the tray's icons go where the socket is, and a /tmp name
    // passed over is said once.
    static Result<std::filesystem::path> const directory = find_runtime_dir();
    return directory;
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(std::string const& identifier, SecondLaunch on_second)
{
    auto directory = TRY(runtime_dir());
    auto lock_path = directory / (identifier + ".lock");
    auto socket_path = directory / (identifier + ".sock");
    TRY(unix_socket_address(socket_path));

    std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
    // An instance that is quitting takes no hand-over, and lets go of the
    // lock soon after: this launch keeps trying both until its deadline.
    auto const deadline = std::chrono::steady_clock::now() + HAND_OVER_TIMEOUT;
    for (;;) {
        auto held = TRY(try_lock(lock_path));
        auto elsewhere = held ? instance_elsewhere(identifier, directory) : std::nullopt;
        if (held && !elsewhere) {
            guard->m_lock_fd = std::move(held);
            break;
        }
        held.reset();
        if (try_hand_over(elsewhere.value_or(socket_path), deadline))
            std::_Exit(0);
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "another instance is running but did not take the hand-over\n");
            std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    guard->m_lock_path = lock_path;

    auto on_line = [on_second = std::move(on_second)](UnixListener::Connection& connection, std::string line) {
        auto hand_over = read_hand_over(line);
        if (!hand_over) {
            connection.refuse(hand_over.error().message());
            return;
        }
        if (on_second && !on_second(std::move(hand_over->args), std::move(hand_over->cwd))) {
            connection.refuse("the instance is quitting");
            return;
        }
        connection.send("ok");
        connection.close();
    };
    UnixListener::Limits limits { .max_line = MAX_MESSAGE, .max_connections = MAX_CONNECTIONS, .idle = IDLE_LIMIT };
    guard->m_listener = TRY(UnixListener::start("single instance", socket_path, limits, std::move(on_line)));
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
