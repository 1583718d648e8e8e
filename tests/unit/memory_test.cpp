// The allocator as the desktop application sets it up: a frame's buffer taken
// and freed every frame keeps its pages while a stream runs, and the pages go
// back to the system when a session ends. (Each test runs in a process of its
// own, so the setting reaches no other test.)
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <platform/base/memory.h>

#ifndef QUILLANE_SANITIZED_BUILD // the sanitizers bring an allocator of their own

namespace {

long minor_faults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

long resident_pages()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident;
}

// What taking, filling and freeing a buffer of `size` faults in per frame,
// after a few frames to settle.
double faults_per_frame(std::size_t size)
{
    auto frame = [size] {
        auto* buffer = static_cast<char*>(std::malloc(size));
        std::memset(buffer, 1, size);
        // The compiler would otherwise drop the writes as dead before free.
        asm volatile("" : : "r"(buffer) : "memory");
        std::free(buffer);
    };
    for (int i = 0; i < 3; ++i)
        frame();
    constexpr int frames = 30;
    auto const before = minor_faults();
    for (int i = 0; i < frames; ++i)
        frame();
    return double(minor_faults() - before) / frames;
}

}

TEST(Allocator, a_frame_buffer_freed_and_taken_again_keeps_its_pages)
{
    platform::memory::configure_allocator();
    struct Case {
        std::size_t size;
        char const* what;
    };
    Case const cases[] = {
        { 1280 * 720 * 3 / 2, "a 720p I420 frame" },
        { 1280 * 720 * 4, "the 720p BGRA canvas" },
        { 1920 * 1080 * 3 / 2, "a 1080p I420 frame" },
    };
    long const page = ::sysconf(_SC_PAGESIZE);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        double const pages = double(c.size) / page;
        // The main thread's heap, and the arena of a thread such as the engine's.
        EXPECT_LT(faults_per_frame(c.size), pages / 20) << "faults per frame of " << pages << " pages";
        double on_thread = 0;
        std::thread([&] { on_thread = faults_per_frame(c.size); }).join();
        EXPECT_LT(on_thread, pages / 20) << "faults per frame on a thread, of " << pages << " pages";
    }
}

TEST(Allocator, what_a_session_freed_goes_back_to_the_system)
{
    platform::memory::configure_allocator();
    constexpr std::size_t block = 1 << 20;
    constexpr int blocks = 48;
    long const page = ::sysconf(_SC_PAGESIZE);
    auto const before = resident_pages();
    // A session's threads fill arenas of their own, then end.
    std::thread([] {
        std::vector<char*> held;
        for (int i = 0; i < blocks; ++i) {
            held.push_back(static_cast<char*>(std::malloc(block)));
            ASSERT_NE(held.back(), nullptr);
            std::memset(held.back(), 1, block);
            asm volatile("" : : "r"(held.back()) : "memory");
        }
        for (auto* buffer : held)
            std::free(buffer);
    }).join();
    platform::memory::return_free_memory();
    EXPECT_LT(resident_pages() - before, long(blocks * block / page / 8)) << "pages still resident of " << blocks * block / page;
}

#endif
