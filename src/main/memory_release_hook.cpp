/*
 * Gives the HTTP layer a function that asks the allocator in use, chosen at build time by
 * ANSP_PROFILING, to release free memory.
 */
#include "main/memory_release_hook.h"

#if ANSP_PROFILING
#include <gperftools/malloc_extension.h>
#else
#include <malloc.h>
#endif

#include "http/memory_release.h"

namespace main_ {
namespace {

void releaseFreedMemory() {
#if ANSP_PROFILING
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  malloc_trim(0);
#endif
}

}  // namespace

void installMemoryReleaseHook() { http::setMemoryReleaseHook(releaseFreedMemory); }

}  // namespace main_
