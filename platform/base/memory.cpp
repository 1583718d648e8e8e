#include <platform/base/memory.h>

#include <malloc.h>

namespace platform::memory {

namespace {

constexpr int mapped_alone_from = 4 << 20;

}

// A fixed threshold also stops glibc from raising it to the size of the
// largest block freed so far (up to 32 MiB); from then on such blocks came
// from the arenas, and each arena kept its share of them after a session.
void configure_allocator() { ::mallopt(M_MMAP_THRESHOLD, mapped_alone_from); }

void return_free_memory() { ::malloc_trim(0); }

}
