#pragma once
// Runs a check with a folder made read-only, as a full or read-only file
// system makes it: in a child process with a mount namespace of its own, so
// nothing outside the child sees the mount. Needs root; empty without.

#include <functional>
#include <optional>
#include <string>

#include <filesystem>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// What `check` returned, run while `folder` is an empty read-only file system.
inline std::optional<std::string> in_read_only_folder(std::filesystem::path const& folder, std::function<std::string()> const& check)
{
    int answer[2];
    if (::geteuid() != 0 || ::pipe(answer) != 0)
        return std::nullopt;
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
            ::_exit(1);
        auto const text = check();
        ::_exit(::write(answer[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
    }
    ::close(answer[1]);
    std::string text;
    char chunk[1024];
    for (ssize_t got; (got = ::read(answer[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, size_t(got));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

}
