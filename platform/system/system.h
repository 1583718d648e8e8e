#pragma once
// The macOS system as the desktop code sees it. Absolute macOS paths
// ("/Applications/Zelvora.app", "/Volumes/...", "/usr/bin/ditto") resolve under
// one system root, PLATFORM_SYSROOT (default "/"), read once per process; child
// processes inherit the variable, so the stand-in programs that
// `prepare-sysroot` installs (plutil, ditto, open, hdiutil, sw_vers, sh) see the
// same view. Paths handed to this header are paths of the view unless a name
// says "host".
//
// Everything here is callable from any thread.

#include <platform/base/error.h>
#include <platform/base/unique_fd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::system {

// The system root on this machine, made absolute.
std::filesystem::path const& root();

// Where a path of the view lives on this machine: "/Applications/X.app" is
// "<root>/Applications/X.app". A relative path is returned unchanged.
std::filesystem::path host_path(std::filesystem::path const& path);

// Whether `path` begins with `prefix`, compared component by component
// ("/ApplicationsOld" does not begin with "/Applications").
bool starts_with(std::filesystem::path const& path, std::filesystem::path const& prefix);

// The running executable's path in the view. Fails when it cannot be read or
// lies outside the system root.
Result<std::filesystem::path> current_exe();

// The text of an operating-system error: "Permission denied (os error 13)".
std::string os_error_text(int error_number);
Error os_error(int error_number);

// How a program ended.
struct ExitStatus {
    std::optional<int> code; // set when it exited
    int signal { 0 };        // set when a signal ended it
    bool core_dumped { false };

    bool success() const { return code == 0; }
};

// "exit status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" when a core was written.
std::string describe(ExitStatus const&);

struct Output {
    ExitStatus status;
    std::string standard_output;
    std::string standard_error;
};

// One program to run. The program is a path of the view; its arguments are
// passed unchanged. A program that cannot be started fails with the system's
// error text ("No such file or directory (os error 2)").
class Command {
public:
    explicit Command(std::filesystem::path program)
        : m_program(std::move(program))
    {
    }

    Command& arg(std::string argument)
    {
        m_arguments.push_back(std::move(argument));
        return *this;
    }

    // Runs it to its end with both outputs captured and standard input empty.
    Result<Output> output() const;
    // Runs it to its end with this process's standard streams.
    Result<ExitStatus> status() const;
    // Starts it in a session of its own and forgets it: it is nobody's child
    // here and outlives this process. Standard input is empty.
    Result<> spawn_detached() const;

private:
    std::vector<std::string> argv() const;

    std::filesystem::path m_program;
    std::vector<std::string> m_arguments;
};

// Removes a file or a folder with everything in it. Folders are made writable
// first: one that an archive made read-only keeps its entries even from its owner.
Result<> remove_tree(std::filesystem::path const& host_path);

// Something that could not be removed, and why.
struct Leftover {
    std::filesystem::path path;
    Error reason;
};

// Puts the folder `staged` in the place of `target`, both host paths in one
// file system, once everything written to that file system is on disk (a
// failure to flush is the error). Where the system exchanges two names in one
// step (renameat2 with RENAME_EXCHANGE here, renamex_np with RENAME_SWAP on
// macOS) that is all; elsewhere the current `target` is renamed aside, `staged` into
// place, and if that fails the old one is put back (a put-back that fails as
// well is the error, naming where the old copy is). Either way `target` is never
// half-written. The old copy is then removed; one that cannot be is not an
// error but returned, so the caller can report it.
struct Replaced {
    std::optional<Leftover> leftover;
};
Result<Replaced> replace_by_rename(std::filesystem::path const& staged, std::filesystem::path const& target);

// One install at a time beside `target`: the updater and the relocation hold
// it from staging a new copy beside the target until it has taken the
// target's place. It is the file ".<target's name>.lock" beside the target,
// locked while held and removed when released.
class InstallLock {
public:
    // Fails with "another install is running" while another install holds it.
    static Result<InstallLock> take(std::filesystem::path const& target);

    InstallLock(InstallLock&&) noexcept = default;
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock();

    // Removes what earlier installs left beside the target: entries named as
    // only they name them (".<name>.update-XXXXXX" of the updater,
    // ".<name>.copying" of the relocation, ".<name>.old-<pid>" of
    // `replace_by_rename`); nothing else. Returns those that cannot be removed.
    std::vector<Leftover> remove_leftovers() const;

private:
    InstallLock(std::filesystem::path target, std::filesystem::path path, UniqueFd fd)
        : m_target(std::move(target))
        , m_path(std::move(path))
        , m_fd(std::move(fd))
    {
    }

    std::filesystem::path m_target;
    std::filesystem::path m_path;
    UniqueFd m_fd;
};

}
