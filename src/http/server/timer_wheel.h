// One loop's timers: a hashed wheel of slots a tick wide, as in h2o's
// timerwheel. Arming, moving and disarming a timer is O(1); a round looks
// only at the slots whose time has come, never at every connection, and the
// loop sleeps until the first slot that holds a timer (a bitmap finds it).
// A timer further away than the wheel spans waits in the last slot it can
// reach and is placed again when that slot comes. A timer is never
// fired before its due time. Moving a timer later (arm() with a later due
// time) may leave it in its slot: that slot's turn places it again, so a
// request that only pushes its time-out on costs no relinking. One thread
// (the loop's).
#pragma once

#include <array>
#include <cstdint>

#include "http/scheduler.h"

namespace http::server {

class TimerWheel {
 public:
  static constexpr std::int64_t kTickNs = 4'000'000;  // 4 ms
  static constexpr std::uint32_t kSlots = 8192;         // about 33 s

  explicit TimerWheel(std::int64_t now);
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // Arms node for node.due; an armed node is moved.
  void arm(TimerNode& node);
  // Sets an armed node's due time later without moving it (see above).
  static void postpone(TimerNode& node, std::int64_t due) { node.due = due; }
  void disarm(TimerNode& node);
  // Fires every timer due by now, in slot order; a fired timer may arm timers.
  void expire(std::int64_t now);
  // Milliseconds until the first armed slot comes (rounded up), -1 with none.
  int waitMs(std::int64_t now) const;
  bool empty() const { return armed_ == 0; }

 private:
  std::uint64_t tickOf(std::int64_t ns) const { return static_cast<std::uint64_t>(ns / kTickNs); }
  void link(TimerNode& node, std::uint32_t slot);
  void moveAll(std::uint32_t from, std::uint32_t to);
  // The first armed slot at or after the current tick, in ticks ahead; -1 none.
  long ticksToFirst() const;

  std::uint64_t current_;  // the tick expire() has reached
  std::size_t armed_ = 0;
  // Two lists beyond the wheel's slots, used while a tick expires: its timers
  // about to fire, and those due later within the tick. Being lists like the
  // slots, a timer that fires may disarm or re-arm any of them.
  static constexpr std::uint32_t kFiring = kSlots;
  static constexpr std::uint32_t kLater = kSlots + 1;
  std::array<TimerNode*, kSlots + 2> heads_{};
  std::array<std::uint64_t, kSlots / 64> used_{};  // a bit per slot that holds a timer
};

}  // namespace http::server
