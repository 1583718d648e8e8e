#pragma once
// How the process's allocator gives memory back to the system.

namespace platform::memory {

// Once at start-up, before other threads run: a block of 4 MiB or more gets a
// mapping of its own, unmapped when it is freed. A page's argument of
// megabytes is copied several times on its way into the room client; frames
// (a 1280 x 720 BGRA canvas is 3.5 MiB) stay below and are reused. Up to
// 8 MiB free at the top of a heap stays, so that a frame freed there is not
// faulted in again with the next; threads share four arenas, which bounds
// what the heaps keep.
void configure_allocator();

// Hands the allocator's free pages back, in every arena, but for what each
// thread arena keeps at its top: after a camera session has ended, what its
// threads freed.
void return_free_memory();

}
