#pragma once
// How the process's allocator gives memory back to the system.

namespace platform::memory {

// Once at start-up, before other threads run: a block of 4 MiB or more gets a
// mapping of its own, unmapped when it is freed. A page's argument of
// megabytes is copied several times on its way into the room client; frames
// (a 1280 x 720 BGRA canvas is 3.5 MiB) stay below and are reused.
void configure_allocator();

// Hands the allocator's free pages back, in every arena: after a camera
// session has ended, what its threads freed.
void return_free_memory();

}
