// Leaks once from our own code in a process where fontconfig has leaked as it
// always does: with the project's suppressions LeakSanitizer must report ours,
// and only ours.

#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <thread>

namespace {

int* volatile g_lost = nullptr;

}

int main()
{
    FcInit();
    std::thread([] { g_lost = new int[16]; }).join();
    g_lost = nullptr;
    std::puts("leaked 64 bytes from a thread of ours");
    return 0;
}
