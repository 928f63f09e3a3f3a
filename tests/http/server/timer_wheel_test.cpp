// The loop's timer wheel: nothing fires before its time, timers beyond the
// wheel's span and timers pushed on in place still fire at their time, and a
// disarmed timer never fires.
#include "http/server/timer_wheel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace {

using http::TimerNode;
using http::server::TimerWheel;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 1'000'000 * kMs;

struct Recorded : TimerNode {
  std::vector<std::int64_t>* firedAt = nullptr;
  std::int64_t* now = nullptr;
};

void record(TimerNode& node) {
  auto& r = static_cast<Recorded&>(node);
  r.firedAt->push_back(*r.now);
}

// A timer due dueMs after kStart that notes the clock's reading when it fires.
void prepare(Recorded& node, std::vector<std::int64_t>& fired, std::int64_t& now, std::int64_t dueMs) {
  node.firedAt = &fired;
  node.now = &now;
  node.fire = record;
  node.due = kStart + dueMs * kMs;
}

// Steps the clock by 1 ms from kStart to until, expiring at each step.
void runUntil(TimerWheel& wheel, std::int64_t& now, std::int64_t until) {
  for (; now <= until; now += kMs) wheel.expire(now);
}

struct Case {
  const char* name;
  std::int64_t dueMs;       // after kStart
  std::int64_t postponeMs;  // 0: not postponed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TimerWheelFires : public ::testing::TestWithParam<Case> {};

TEST_P(TimerWheelFires, AtItsTimeAndNotBefore) {
  const Case& c = GetParam();
  TimerWheel wheel(kStart);
  std::vector<std::int64_t> fired;
  std::int64_t now = kStart;
  Recorded node;
  prepare(node, fired, now, c.dueMs);
  wheel.arm(node);
  std::int64_t due = node.due;
  if (c.postponeMs != 0) {
    due = kStart + c.postponeMs * kMs;
    TimerWheel::postpone(node, due);
  }
  runUntil(wheel, now, due + 10 * kMs);
  ASSERT_EQ(fired.size(), 1u) << c.name;
  EXPECT_GE(fired[0], due) << c.name;
  EXPECT_LT(fired[0], due + kMs) << c.name;
  EXPECT_TRUE(wheel.empty());
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerWheelFires,
                         ::testing::Values(Case{"within_a_tick", 1, 0}, Case{"a_few_ticks", 37, 0},
                                           Case{"beyond_the_span", 70'000, 0}, Case{"pushed_on", 20, 45'000},
                                           Case{"already_due", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimerWheel, ADisarmedTimerNeverFiresAndTheWheelSleeps) {
  TimerWheel wheel(kStart);
  std::vector<std::int64_t> fired;
  std::int64_t now = kStart;
  Recorded node;
  prepare(node, fired, now, 5);
  wheel.arm(node);
  EXPECT_GE(wheel.waitMs(now), 4);
  wheel.disarm(node);
  EXPECT_EQ(wheel.waitMs(now), -1);
  runUntil(wheel, now, kStart + 20 * kMs);
  EXPECT_TRUE(fired.empty());
}

TEST(TimerWheel, TheWaitEndsNoLaterThanTheFirstTimer) {
  TimerWheel wheel(kStart);
  std::vector<std::int64_t> fired;
  std::int64_t now = kStart;
  Recorded a, b;
  prepare(a, fired, now, 30'000);
  prepare(b, fired, now, 250);
  wheel.arm(a);
  wheel.arm(b);
  int wait = wheel.waitMs(now);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 250);
}

// A timer that fires may re-arm or disarm another of its tick, also one that
// is due later within that tick and so set aside while the tick's due ones
// fire: the wheel stays whole, and the other fires at its new time or never.
struct Rearming : TimerNode {
  TimerWheel* wheel = nullptr;
  TimerNode* other = nullptr;
  std::int64_t otherDue = 0;  // 0: disarm it
  int fired = 0;
};

void rearmOther(TimerNode& node) {
  auto& r = static_cast<Rearming&>(node);
  ++r.fired;
  if (r.otherDue == 0) {
    r.wheel->disarm(*r.other);
    return;
  }
  r.other->due = r.otherDue;
  r.wheel->arm(*r.other);
}

TEST(TimerWheel, AFiringTimerMayReArmOrDisarmOneSetAsideInItsTick) {
  for (std::int64_t otherDue : {std::int64_t{0}, kStart + 1000 * kMs, kStart + 40'000 * kMs}) {
    TimerWheel wheel(kStart);
    std::vector<std::int64_t> fired;
    std::int64_t now = kStart + 1 * kMs;
    // One 4 ms tick: the timer due at 1 ms fires at 1 ms, the one due at 3 ms waits.
    Recorded later;
    prepare(later, fired, now, 3);
    Rearming first;
    first.due = kStart + 1 * kMs;
    first.fire = rearmOther;
    first.wheel = &wheel;
    first.other = &later;
    first.otherDue = otherDue;
    // Armed last, so taken first: set aside before the other fires.
    wheel.arm(first);
    wheel.arm(later);
    wheel.expire(now);
    EXPECT_EQ(first.fired, 1);
    runUntil(wheel, now, kStart + 41'000 * kMs);
    if (otherDue == 0) {
      EXPECT_TRUE(fired.empty());
    } else {
      ASSERT_EQ(fired.size(), 1u) << otherDue;
      EXPECT_GE(fired[0], otherDue);
      EXPECT_LT(fired[0], otherDue + kMs);
    }
    EXPECT_TRUE(wheel.empty());
  }
}

}  // namespace
