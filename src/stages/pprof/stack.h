// Stack capture for the recorders: return addresses, innermost first.
#pragma once

#include <cstdint>
#include <vector>

namespace stages::pprof {

inline constexpr int kMaxStackDepth = 64;

// The caller's stack without the innermost skip frames (this function counts
// as one of them).
std::vector<std::uintptr_t> captureStack(int skip);

// Converts raw frames.
std::vector<std::uintptr_t> toAddresses(void* const* frames, int count);

}  // namespace stages::pprof
