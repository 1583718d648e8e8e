/*
 * Runs programs and replaces installed folders relative to a system root taken from
 * PLATFORM_SYSROOT. Command forks and execs in three ways: capturing output, waiting for the
 * status, or detached. Each way uses an ExecFailurePipe, so an exec failure comes back as an error
 * instead of an exit status. replace_by_rename puts a staged folder in a target's place, swapping
 * atomically when the file system can. InstallLock serializes installs of one target through a
 * lock file beside it and removes the temporary names that installs leave behind.
 */
#include <platform/system/system.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/base/process_start.h>
#include <platform/base/unique_fd.h>

namespace platform::system {

namespace fs = std::filesystem;

namespace {

using Fd = platform::UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe()
{
    int fds[2];
    // Both ends are close-on-exec, so no other program started meanwhile inherits them.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(os_error(errno));
    return Pipe { Fd(fds[0]), Fd(fds[1]) };
}

// argv and envp are prepared before fork: the child may only make
// async-signal-safe calls.
struct ExecArguments {
    // The host path that execv runs; argv[0] keeps the path as given.
    std::string program;
    std::vector<std::string> strings;
    // Points into strings, so strings must not change after construction.
    std::vector<char*> argv;

    explicit ExecArguments(std::string program_path, std::vector<std::string> arguments)
        : program(std::move(program_path))
        , strings(std::move(arguments))
    {
        for (auto& s : strings)
            argv.push_back(s.data());
        // execv needs the null terminator at the end of argv.
        argv.push_back(nullptr);
    }
};

// In the child: standard streams set up, then exec; on failure the errno goes
// up the error pipe and the child ends.
[[noreturn]] void exec_child(ExecArguments const& exec, ExecFailurePipe const& errors, int stdin_fd, int stdout_fd, int stderr_fd)
{
    // A failure to set up the streams is reported through the pipe like an exec failure, and the
    // child ends.
    if (!set_standard_streams(stdin_fd, stdout_fd, stderr_fd))
        errors.fail_child(errno);
    // The signal mask survives exec, so it is cleared before the program starts.
    unblock_all_signals();
    ::execv(exec.program.c_str(), exec.argv.data());
    // Reached only when execv returned, which means it failed.
    errors.fail_child(errno);
}

// A normal exit sets code; death by a signal sets signal and core_dumped instead. A program killed
// by SIGKILL gives signal 9 and no code.
ExitStatus exit_status_of(int wait_status)
{
    ExitStatus status;
    if (WIFEXITED(wait_status))
        status.code = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status)) {
        status.signal = WTERMSIG(wait_status);
        status.core_dumped = WCOREDUMP(wait_status);
    }
    return status;
}

Result<ExitStatus> wait_for(pid_t pid)
{
    int wait_status = 0;
    // Retried on EINTR, so a signal cannot leave the child unreaped.
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(os_error(errno));
    }
    return exit_status_of(wait_status);
}

// Serves as standard input for captured and detached programs, so they never read the caller's
// input.
Fd open_dev_null()
{
    return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}

// Compares whole components, not characters: /srv/root/x starts with /srv/root, but /srv/root2/x
// does not. An empty prefix matches every path.
bool starts_with(fs::path const& path, fs::path const& prefix)
{
    auto p = path.begin();
    for (auto const& component : prefix) {
        // "/srv/root/" ends in an empty component, which must not count against the path.
        if (component.empty())
            continue; // a trailing separator
        if (p == path.end() || *p != component)
            return false;
        ++p;
    }
    return true;
}

fs::path const& root()
{
    // Computed on the first call only; later changes to PLATFORM_SYSROOT are not seen. Unset or
    // empty gives "/".
    static fs::path const root = [] {
        char const* value = std::getenv("PLATFORM_SYSROOT");
        fs::path path = value && *value ? fs::path(value) : fs::path("/");
        std::error_code error;
        auto absolute = fs::absolute(path, error);
        // weakly_canonical resolves symlinks in the part that exists, so the root can be compared
        // with /proc/self/exe, which names the resolved file. On error the absolute path or the
        // plain normalized path is used.
        auto canonical = error ? absolute : fs::weakly_canonical(absolute, error);
        return error ? path.lexically_normal() : canonical;
    }();
    return root;
}

// With root /srv/r, /usr/bin/x becomes /srv/r/usr/bin/x. A relative path is returned unchanged,
// and with root "/" every path stays the same.
fs::path host_path(fs::path const& path)
{
    if (!path.is_absolute())
        return path;
    return root() / path.relative_path();
}

// The inverse of host_path for the running program: with root /srv/r, /srv/r/app/bin/x gives
// /app/bin/x.
Result<fs::path> current_exe()
{
    std::error_code error;
    auto host = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(os_error(error.value()));
    // An executable outside the root has no path inside it, so this is an error.
    if (!starts_with(host, root()))
        return fail("the running executable {} lies outside the system root {}", host.string(), root().string());
    return fs::path("/") / host.lexically_relative(root());
}

std::string os_error_text(int error_number)
{
    // The system's message followed by the errno number in parentheses.
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Error os_error(int error_number)
{
    return Error(os_error_text(error_number));
}

std::string describe(ExitStatus const& status)
{
    // An exit code wins. Otherwise the signal is shown with its abbreviation when one is known,
    // for example "signal: 9 (SIGKILL)".
    if (status.code)
        return fmt::format("exit status: {}", *status.code);
    char const* abbreviation = sigabbrev_np(status.signal);
    auto text = abbreviation ? fmt::format("signal: {} (SIG{})", status.signal, abbreviation) : fmt::format("signal: {}", status.signal);
    if (status.core_dumped)
        text += " (core dumped)";
    return text;
}

std::vector<std::string> Command::argv() const
{
    // argv[0] is the program path as given, not the host path that is executed.
    std::vector<std::string> argv { m_program.string() };
    argv.insert(argv.end(), m_arguments.begin(), m_arguments.end());
    return argv;
}

// Standard input is /dev/null. Standard output and standard error are captured separately, and the
// wait status is collected after both pipes close.
Result<Output> Command::output() const
{
    ExecArguments exec(host_path(m_program).string(), argv());
    auto errors = TRY(ExecFailurePipe::make());
    auto out = TRY(make_pipe());
    auto err = TRY(make_pipe());
    auto null = open_dev_null();

    pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(os_error(errno));
    if (pid == 0)
        exec_child(exec, errors, null.get(), out.write.get(), err.write.get());

    // The parent's copies of the write ends must close, or the reads below would never see end of
    // file.
    out.write.reset();
    err.write.reset();
    // An exec failure is returned before any output is read, after the failed child has been
    // reaped.
    if (auto error = errors.exec_error()) {
        (void)wait_for(pid);
        return std::unexpected(os_error(*error));
    }

    Output output;
    // Both pipes are polled together, so a child that fills one pipe while the other is being read
    // cannot block both processes.
    pollfd fds[2] = { { out.read.get(), POLLIN, 0 }, { err.read.get(), POLLIN, 0 } };
    std::string* targets[2] = { &output.standard_output, &output.standard_error };
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            // A poll error other than EINTR stops the reading; the child is still waited for.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A stream already at its end has fd -1, which poll ignores and this loop skips.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                targets[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    output.status = TRY(wait_for(pid));
    return output;
}

// Nothing is captured; the result is the child's wait status.
Result<ExitStatus> Command::status() const
{
    ExecArguments exec(host_path(m_program).string(), argv());
    auto errors = TRY(ExecFailurePipe::make());
    pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(os_error(errno));
    if (pid == 0)
        exec_child(exec, errors, -1, -1, -1);
    if (auto error = errors.exec_error()) {
        (void)wait_for(pid);
        return std::unexpected(os_error(*error));
    }
    return wait_for(pid);
}

// Returns once the program's exec has worked or failed, without waiting for the program itself.
Result<> Command::spawn_detached() const
{
    ExecArguments exec(host_path(m_program).string(), argv());
    auto errors = TRY(ExecFailurePipe::make());
    auto null = open_dev_null();
    // Fork twice so the program is adopted by init and never waits here as a zombie.
    pid_t middle = ::fork();
    if (middle < 0)
        return std::unexpected(os_error(errno));
    if (middle == 0) {
        ::setsid();
        pid_t child = ::fork();
        // A failed second fork goes up the error pipe like an exec failure.
        if (child < 0)
            errors.fail_child(errno);
        if (child == 0)
            exec_child(exec, errors, null.get(), -1, -1);
        ::_exit(0);
    }
    (void)wait_for(middle);
    // The middle process has already been reaped; the pipe tells whether the grandchild's exec
    // worked.
    if (auto error = errors.exec_error())
        return std::unexpected(os_error(*error));
    return {};
}

namespace {

// Adds owner read, write and search rights to the folder and, recursively, to its subfolders, so
// remove_all can empty folders that were read-only. Every error is ignored.
void make_writable(fs::path const& folder)
{
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        // symlink_status, so a link to a directory is not followed into another tree.
        if (entry->symlink_status(ignored).type() == fs::file_type::directory)
            make_writable(entry->path());
    }
}

// The staged copy on disk before it takes the old one's place, so that a power
// loss right after the swap cannot leave a bundle of empty or short files.
Result<> flush_to_disk(fs::path const& folder)
{
    // syncfs flushes the whole file system that holds the folder, not only the folder.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

// Both names swapped in one step; false when this file system cannot.
Result<bool> exchange(fs::path const& a, fs::path const& b)
{
    // RENAME_EXCHANGE needs both names to exist and swaps them in one step.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    // These errors mean the file system or kernel cannot exchange, which calls for the two-rename
    // path; any other errno is a real failure.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        return false;
    return std::unexpected(os_error(errno));
}

// The old copy renamed aside, the staged one into place, the old one put back on failure.
Result<> rename_pair(fs::path const& staged, fs::path const& target, fs::path const& aside)
{
    // Between the two renames the target name is briefly absent.
    if (::rename(target.c_str(), aside.c_str()) != 0)
        return std::unexpected(os_error(errno));
    if (::rename(staged.c_str(), target.c_str()) == 0)
        return {};
    auto failure = os_error_text(errno);
    // The old copy is put back. If even that fails, the message says where the old copy now lies.
    if (::rename(aside.c_str(), target.c_str()) != 0)
        return fail("{}; the old copy could not be put back ({}) and is at {}", failure, os_error_text(errno), aside.string());
    return fail(failure);
}

}

// A symlink is removed as a link; only a real directory is made writable first. A path that does
// not exist is not an error.
Result<> remove_tree(fs::path const& path)
{
    std::error_code error;
    if (fs::symlink_status(path, error).type() == fs::file_type::directory)
        make_writable(path);
    fs::remove_all(path, error);
    if (error)
        return std::unexpected(os_error(error.value()));
    return {};
}

// Flushes the staged copy first. If the target does not exist, one rename is enough. Otherwise the
// two are exchanged, or moved by two renames, and the old copy is removed. A failure to remove it
// is returned as a Leftover rather than an error, because the new copy is already in place.
Result<Replaced> replace_by_rename(fs::path const& staged, fs::path const& target)
{
    TRY(flush_to_disk(staged));
    struct stat existing;
    if (::lstat(target.c_str(), &existing) != 0) {
        if (errno != ENOENT)
            return std::unexpected(os_error(errno));
        if (::rename(staged.c_str(), target.c_str()) != 0)
            return std::unexpected(os_error(errno));
        return Replaced {};
    }

    // After an exchange the old copy has the staged name.
    auto old_copy = staged;
    // After a successful exchange, old_copy still equals staged, the name that now holds the old
    // copy.
    if (!TRY(exchange(staged, target))) {
        // Named per process, so an old copy that once could not be removed blocks nothing.
        old_copy = target.parent_path() / fmt::format(".{}.old-{}", target.filename().string(), ::getpid());
        (void)remove_tree(old_copy);
        TRY(rename_pair(staged, target, old_copy));
    }
    if (auto removed = remove_tree(old_copy); !removed)
        return Replaced { Leftover { old_copy, removed.error() } };
    return Replaced {};
}

Result<InstallLock> InstallLock::take(fs::path const& target)
{
    // For the target App the lock file is .App.lock in the same folder.
    auto path = target.parent_path() / fmt::format(".{}.lock", target.filename().string());
    while (true) {
        // O_NOFOLLOW keeps a symlink at the lock path from being followed. Reading is enough for
        // flock.
        Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd)
            return std::unexpected(os_error(errno));
        // LOCK_NB: a second installer fails at once instead of waiting.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return fail("another install is running");
            return std::unexpected(os_error(errno));
        }
        // A holder that just finished removed the file it locked: a lock on that file guards nothing.
        struct stat held;
        struct stat named;
        if (::fstat(fd.get(), &held) != 0)
            return std::unexpected(os_error(errno));
        // The path was removed after the open; the loop creates and locks a fresh file.
        if (::lstat(path.c_str(), &named) != 0) {
            if (errno != ENOENT)
                return std::unexpected(os_error(errno));
        } else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            // The path still names the locked file, so the lock guards it.
            return InstallLock(target, std::move(path), std::move(fd));
        }
    }
}

// Only a lock that holds its file removes the path.
InstallLock::~InstallLock()
{
    // Removed while still locked, so that nobody locks the file once it is gone.
    if (m_fd)
        ::unlink(m_path.c_str());
}

namespace {

// For the target App it accepts .App.copying, .App.update- followed by six letters or digits, and
// .App.old- followed by at least one digit. .App.lock matches none of these, so the lock file is
// never removed.
bool is_leftover_name(std::string_view name, std::string_view target_name)
{
    auto const prefix = fmt::format(".{}.", target_name);
    if (!name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    auto all_of = [](std::string_view text, auto accepted) { return std::all_of(text.begin(), text.end(), accepted); };
    auto alphanumeric = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (name == "copying")
        return true;
    // mkdtemp's six letters and digits.
    if (name.starts_with("update-"))
        return name.size() == 13 && all_of(name.substr(7), alphanumeric);
    if (name.starts_with("old-"))
        return name.size() > 4 && all_of(name.substr(4), digit);
    return false;
}

}

// Names are gathered first and removed afterwards, so removing does not disturb the directory
// iteration. An error while listing ends the listing silently. Each failed removal is returned
// with its error.
std::vector<Leftover> InstallLock::remove_leftovers() const
{
    auto const target_name = m_target.filename().string();
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry(m_target.parent_path(), error), end; !error && entry != end; entry.increment(error)) {
        if (is_leftover_name(entry->path().filename().string(), target_name))
            found.push_back(entry->path());
    }
    std::vector<Leftover> leftovers;
    for (auto const& path : found) {
        if (auto removed = remove_tree(path); !removed)
            leftovers.push_back({ path, removed.error() });
    }
    return leftovers;
}

}
