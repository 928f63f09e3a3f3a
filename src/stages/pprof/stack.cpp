/*
 * Captures the current call stack with backtrace() and turns raw frames into integer addresses.
 */
#include "stages/pprof/stack.h"

#include <execinfo.h>

namespace stages::pprof {

std::vector<std::uintptr_t> toAddresses(void* const* frames, int count) {
  std::vector<std::uintptr_t> out;
  out.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) out.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return out;
}

// Must stay a real frame: if inlined, skip would drop one caller too many.
[[gnu::noinline]] std::vector<std::uintptr_t> captureStack(int skip) {
  void* frames[kMaxStackDepth];
  int depth = backtrace(frames, kMaxStackDepth);
  // Too large a skip gives an empty stack.
  if (skip > depth) skip = depth;
  return toAddresses(frames + skip, depth - skip);
}

}  // namespace stages::pprof
