// Sampling of lock-contention events for /block and /mutex. Recording an event
// captures a stack, which under heavy contention costs more than the wait, so
// events shorter than the sampling rate are recorded with the probability
// duration / rate and then stand for rate / duration events of rate
// nanoseconds in all; longer events are always recorded as they are. The
// expected count and delay per stack are thereby those of recording every event.
#pragma once

#include <cstdint>

namespace stages::pprof {

// Waits and delays of this many nanoseconds or more are always recorded.
inline constexpr std::int64_t kContentionSampleNanos = 100'000;

// What one recorded event adds to its stack's totals.
struct ContentionWeight {
  double count = 0;
  std::int64_t nanos = 0;
};

// Whether an event of nanos is recorded, given draw, uniform in [0, rate);
// weight is set when it is.
bool sampleContention(std::int64_t nanos, std::int64_t rate, std::uint64_t draw,
                      ContentionWeight& weight);

}  // namespace stages::pprof
