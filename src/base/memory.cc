/*
 * Thin wrappers over glibc's malloc controls; with another C library both functions do nothing.
 */
#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veln::base {

void UseOneMallocArena() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace veln::base
