#include "faults.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <curl/curl.h>

namespace update_test::faults {

bool no_exchange = false;
std::function<bool(std::string const&, std::string const&)> failing_rename;
int unknown_curl_option = 0;

}

using namespace update_test::faults;

extern "C" {

int __real_rename(char const* from, char const* to);
int __real_renameat2(int from_dir, char const* from, int to_dir, char const* to, unsigned flags);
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
    return __real_renameat2(from_dir, from, to_dir, to, flags);
}

// Passes the one argument on as the type its option's number range says.
CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    if (unknown_curl_option != 0 && option == unknown_curl_option)
        return CURLE_UNKNOWN_OPTION;
    va_list arguments;
    va_start(arguments, option);
    CURLcode code;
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
