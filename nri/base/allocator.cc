#include "nri/base/allocator.h"

#include <malloc.h>

namespace nri {
namespace {

// Blocks from this size are mapped on their own. Setting it also stops the
// allocator from raising it after each large free, which would keep the
// next large blocks in the heap for good.
constexpr int kMappedBlockSize = 64 * 1024;

// Free memory at the top of the heap beyond this goes back at once.
constexpr int kHeldTopSize = 128 * 1024;

}  // namespace

void TuneAllocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kMappedBlockSize);
  mallopt(M_TRIM_THRESHOLD, kHeldTopSize);
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace nri
