#pragma once
// Failures this machine will not show on its own, for the update tests: a file
// system without an atomic exchange, a rename that fails, a libcurl that lacks
// an option. The test executable is linked with --wrap for rename, renameat2
// and curl_easy_setopt; each call goes through unchanged unless a fault is set.
// Set them only while no other thread runs the updater.

#include <functional>
#include <string>

namespace update_test::faults {

// renameat2 with RENAME_EXCHANGE fails with EINVAL, as where it is not supported.
extern bool no_exchange;
// rename(from, to) fails with EIO when this says so.
extern std::function<bool(std::string const& from, std::string const& to)> failing_rename;
// This libcurl option cannot be set (CURLE_UNKNOWN_OPTION); 0 for none.
extern int unknown_curl_option;

// Sets nothing back on its own; a scope that sets faults ends with this.
struct Reset {
    ~Reset()
    {
        no_exchange = false;
        failing_rename = nullptr;
        unknown_curl_option = 0;
    }
};

}
