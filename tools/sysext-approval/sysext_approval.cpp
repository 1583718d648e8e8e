// sysext-approval: the user's side of system-extension approval, as System
// Settings offers it: lists the extensions that asked and whether they are
// allowed, allows one, or takes the permission back. A request waiting for
// approval goes on as soon as its extension is approved.
//
//   sysext-approval list                 one line each: <identifier> <approved|waiting> <bundle>
//   sysext-approval approve IDENTIFIER
//   sysext-approval revoke IDENTIFIER
// The store is PLATFORM_SYSEXT_DIR (see platform/sysext/approval_store.h).

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include <platform/sysext/approval_store.h>

namespace sysext = platform::sysext;

namespace {

int usage()
{
    std::fputs("usage: sysext-approval list | approve IDENTIFIER | revoke IDENTIFIER\n", stderr);
    return 2;
}

int report(platform::Error const& error)
{
    fmt::print(stderr, "sysext-approval: {}\n", error.message());
    return 1;
}

}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string_view const command = argv[1];
    bool const takes_identifier = command == "approve" || command == "revoke";
    if ((command != "list" && !takes_identifier) || argc != (takes_identifier ? 3 : 2))
        return usage();

    auto const directory = sysext::state_directory_from_environment();
    if (!directory)
        return report(directory.error());
    auto const store = sysext::ApprovalStore::open(*directory);
    if (!store)
        return report(store.error());

    if (command == "list") {
        auto const entries = store->list();
        if (!entries)
            return report(entries.error());
        for (auto const& entry : *entries)
            fmt::print("{} {} {}\n", entry.identifier, entry.approved ? "approved" : "waiting", entry.bundle);
        return 0;
    }
    auto const done = command == "approve" ? store->approve(argv[2]) : store->revoke(argv[2]);
    if (!done)
        return report(done.error());
    return 0;
}
