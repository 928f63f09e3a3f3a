#include "stages/pprof/contention.h"

#include <gtest/gtest.h>

namespace {

using stages::pprof::ContentionWeight;
using stages::pprof::sampleContention;

struct SampleCase {
  std::int64_t nanos;
  std::uint64_t draw;
  bool recorded;
  double count;
  std::int64_t weightNanos;
};

TEST(ContentionSampling, LongEventsAlwaysCountAsTheyAreShortOnesByChance) {
  constexpr std::int64_t kRate = 1000;
  const SampleCase cases[] = {
      {1000, 999, true, 1, 1000},  // at the rate: always, unscaled
      {5000, 999, true, 1, 5000},  // longer
      {250, 0, true, 4, 1000},     // a quarter of the rate: stands for four events
      {250, 249, true, 4, 1000},   // last draw that records it
      {250, 250, false, 0, 0},     // first draw that skips it
      {1, 0, true, 1000, 1000},    // shortest
      {0, 0, false, 0, 0},         // no wait at all
      {-5, 0, false, 0, 0},
  };
  for (const SampleCase& c : cases) {
    ContentionWeight w;
    EXPECT_EQ(sampleContention(c.nanos, kRate, c.draw, w), c.recorded) << c.nanos << " " << c.draw;
    EXPECT_DOUBLE_EQ(w.count, c.count) << c.nanos;
    EXPECT_EQ(w.nanos, c.weightNanos) << c.nanos;
  }
}

// Over every possible draw, the recorded totals equal those of recording each event.
TEST(ContentionSampling, IsUnbiasedOverAllDraws) {
  constexpr std::int64_t kRate = 1000;
  for (std::int64_t nanos : {1, 3, 7, 250, 999}) {
    double count = 0;
    std::int64_t total = 0;
    for (std::uint64_t draw = 0; draw < kRate; ++draw) {
      ContentionWeight w;
      if (sampleContention(nanos, kRate, draw, w)) {
        count += w.count;
        total += w.nanos;
      }
    }
    EXPECT_NEAR(count, static_cast<double>(kRate), 1e-6) << nanos;
    EXPECT_EQ(total, nanos * kRate) << nanos;
  }
}

}  // namespace
