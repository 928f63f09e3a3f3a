// The cache line of the machines the service runs on (x86-64 and most ARM64
// cores): fields that different cores write often are kept on lines of their
// own, so that a write on one core does not cost the readers of its
// neighbours a miss.
#pragma once

#include <cstddef>

namespace http {

inline constexpr std::size_t kCacheLine = 64;

}  // namespace http
