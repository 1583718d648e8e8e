#include <platform/base/memory.h>

#include <malloc.h>

namespace platform::memory {

namespace {

constexpr int mapped_alone_from = 4 << 20;

// glibc's default of 128 KiB handed a frame freed at the top of a heap back
// to the system, and the next frame faulted it in again: some 300 faults a
// 720p frame, 40 % more CPU while streaming. Twice the mapping threshold, as
// glibc itself would choose.
constexpr int kept_at_heap_top = 8 << 20;

// malloc_trim leaves the top of each thread's arena alone, so each arena may
// keep kept_at_heap_top after a session; with an arena for each of the
// engine's many threads that grew with every session.
constexpr int arenas = 4;

}

// A fixed threshold also stops glibc from raising it to the size of the
// largest block freed so far (up to 32 MiB); from then on such blocks came
// from the arenas, and each arena kept its share of them after a session.
void configure_allocator()
{
    ::mallopt(M_MMAP_THRESHOLD, mapped_alone_from);
    ::mallopt(M_TRIM_THRESHOLD, kept_at_heap_top);
    ::mallopt(M_ARENA_MAX, arenas);
}

void return_free_memory() { ::malloc_trim(0); }

}
