/*
 * Fault hooks for the update tests. Under the linker's --wrap, each __wrap_ function receives the
 * calls to its libc or libcurl function, checks the fault variables from faults.h, and either
 * fails with an errno or passes the call to the __real_ function. write is defined outright and
 * goes straight to the system call.
 */
#include "faults.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <curl/curl.h>

namespace update_test::faults {

// These defaults mean no fault, so calls pass through unchanged.
bool no_exchange = false;
std::function<bool(std::string const&, std::string const&)> failing_rename;
int unknown_curl_option = 0;
std::function<bool(std::string const&)> failing_write;
bool failing_flush = false;
std::vector<std::string>* trace = nullptr;

}

using namespace update_test::faults;

namespace {

// Resolves the path behind a descriptor through /proc/self/fd and returns empty if readlink fails;
// readlink adds no terminator, so the string is built from the returned length.
std::string path_of(int fd)
{
    char target[4096];
    auto link = "/proc/self/fd/" + std::to_string(fd);
    auto length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}

extern "C" {

int __real_rename(char const* from, char const* to);
int __real_renameat2(int from_dir, char const* from, int to_dir, char const* to, unsigned flags);
int __real_syncfs(int fd);
CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);

int __wrap_rename(char const* from, char const* to)
{
    if (failing_rename && failing_rename(from, to)) {
        errno = EIO;
        return -1;
    }
    return __real_rename(from, to);
}

int __wrap_renameat2(int from_dir, char const* from, int to_dir, char const* to, unsigned flags)
{
    if (no_exchange && (flags & RENAME_EXCHANGE)) {
        errno = EINVAL;
        return -1;
    }
    // Only exchanges are traced, and only once no_exchange has let them through.
    if (trace && (flags & RENAME_EXCHANGE))
        trace->push_back(std::string("exchange ") + from + " " + to);
    return __real_renameat2(from_dir, from, to_dir, to, flags);
}

int __wrap_syncfs(int fd)
{
    // Traced before the fault check, so failed flushes also appear in the trace.
    if (trace)
        trace->push_back("syncfs " + path_of(fd));
    if (failing_flush) {
        errno = EIO;
        return -1;
    }
    return __real_syncfs(fd);
}

// libarchive writes through the C library's write, which --wrap cannot reach.
ssize_t write(int fd, void const* data, size_t size)
{
    if (failing_write && failing_write(path_of(fd))) {
        errno = ENOSPC;
        return -1;
    }
    // Goes to the system call directly, because calling write here would reach this same function
    // again.
    return ::syscall(SYS_write, fd, data, size);
}

// Passes the one argument on as the type its option's number range says.
CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    if (unknown_curl_option != 0 && option == unknown_curl_option)
        return CURLE_UNKNOWN_OPTION;
    va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    // Options below CURLOPTTYPE_OBJECTPOINT take a long, those from CURLOPTTYPE_OFF_T up to
    // CURLOPTTYPE_BLOB take a curl_off_t, and all others are read as a pointer.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = __real_curl_easy_setopt(handle, option, va_arg(arguments, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        code = __real_curl_easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    } else {
        code = __real_curl_easy_setopt(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return code;
}

}
