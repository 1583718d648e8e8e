#pragma once
// Failures this machine will not show on its own, for the update tests: a file
// system without an atomic exchange, a rename that fails, a libcurl that lacks
// an option, a full disk, a flush that fails. The test executable is linked
// with --wrap for rename, renameat2, syncfs and curl_easy_setopt, and defines
// write, which libarchive's calls reach; each call goes through unchanged
// unless a fault is set. Set them only while no other thread runs the updater.

#include <functional>
#include <string>
#include <vector>

namespace update_test::faults {

// renameat2 with RENAME_EXCHANGE fails with EINVAL, as where it is not supported.
extern bool no_exchange;
// rename(from, to) fails with EIO when this says so.
extern std::function<bool(std::string const& from, std::string const& to)> failing_rename;
// This libcurl option cannot be set (CURLE_UNKNOWN_OPTION); 0 for none.
extern int unknown_curl_option;
// write to the file at this path fails with ENOSPC when this says so.
extern std::function<bool(std::string const& path)> failing_write;
// syncfs fails with EIO.
extern bool failing_flush;
// While set, each syncfs ("syncfs <folder>") and each exchange of two names
// ("exchange <from> <to>") is added to it.
extern std::vector<std::string>* trace;

// Sets nothing back on its own; a scope that sets faults ends with this.
struct Reset {
    ~Reset()
    {
        no_exchange = false;
        failing_rename = nullptr;
        unknown_curl_option = 0;
        failing_write = nullptr;
        failing_flush = false;
        trace = nullptr;
    }
};

}
