// How the plugin uses the C library's allocator: a few threads, small
// requests almost always, and now and then a burst that must not leave
// memory behind.
#pragma once

namespace nri {

// One allocator arena for all threads, rather than one reserved per thread
// (64 MiB of address space each), and blocks of 64 KiB or more mapped on
// their own, so that freeing them gives them back to the system at once.
// Call before any thread starts.
void TuneAllocator();

// Gives memory that is free but still held back to the system: after a
// burst, the small blocks it left scattered through the heap.
void ReleaseFreeMemory();

}  // namespace nri
