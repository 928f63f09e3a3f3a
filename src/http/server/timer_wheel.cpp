#include "http/server/timer_wheel.h"

#include <algorithm>
#include <limits>

namespace http::server {

TimerWheel::TimerWheel(std::int64_t now) : current_(tickOf(now)) {}

void TimerWheel::link(TimerNode& node, std::uint32_t slot) {
  node.slot = slot;
  node.prev = nullptr;
  node.next = heads_[slot];
  if (node.next != nullptr) node.next->prev = &node;
  heads_[slot] = &node;
  if (slot < kSlots) used_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  node.armed = true;
  ++armed_;
}

void TimerWheel::arm(TimerNode& node) {
  if (node.armed) disarm(node);
  std::uint64_t tick = std::max(tickOf(node.due), current_);
  // Beyond the span: the farthest slot, placed again when it comes.
  tick = std::min(tick, current_ + kSlots - 1);
  link(node, static_cast<std::uint32_t>(tick % kSlots));
}

void TimerWheel::disarm(TimerNode& node) {
  if (!node.armed) return;
  if (node.prev != nullptr) {
    node.prev->next = node.next;
  } else {
    heads_[node.slot] = node.next;
    if (node.next == nullptr && node.slot < kSlots) used_[node.slot / 64] &= ~(std::uint64_t{1} << (node.slot % 64));
  }
  if (node.next != nullptr) node.next->prev = node.prev;
  node.prev = node.next = nullptr;
  node.armed = false;
  --armed_;
}

void TimerWheel::expire(std::int64_t now) {
  std::uint64_t until = tickOf(now);
  while (armed_ > 0) {
    long ahead = ticksToFirst();
    if (ahead < 0 || current_ + static_cast<std::uint64_t>(ahead) > until) break;
    current_ += static_cast<std::uint64_t>(ahead);
    auto slot = static_cast<std::uint32_t>(current_ % kSlots);
    // Until the slot stays empty (what fires may arm timers due now): its
    // timers move to the firing list and are taken from there one at a time.
    while (heads_[slot] != nullptr) {
      moveAll(slot, kFiring);
      while (TimerNode* node = heads_[kFiring]) {
        disarm(*node);
        if (tickOf(node->due) > current_) {
          // Parked here from beyond the span, or moved later lazily: placed again, in another slot.
          arm(*node);
        } else if (node->due > now) {
          link(*node, kLater);
        } else {
          node->fire(*node);
        }
      }
    }
    // Due later within this tick: back in the slot for the next look.
    bool waiting = heads_[kLater] != nullptr;
    moveAll(kLater, slot);
    if (waiting) break;
    if (current_ == until) break;
    ++current_;
  }
  current_ = std::max(current_, until);
}

void TimerWheel::moveAll(std::uint32_t from, std::uint32_t to) {
  while (TimerNode* node = heads_[from]) {
    disarm(*node);
    link(*node, to);
  }
}

long TimerWheel::ticksToFirst() const {
  if (armed_ == 0) return -1;
  auto start = static_cast<std::uint32_t>(current_ % kSlots);
  for (std::uint32_t scanned = 0; scanned < kSlots;) {
    std::uint32_t slot = (start + scanned) % kSlots;
    std::uint64_t word = used_[slot / 64] >> (slot % 64);
    if (word != 0) return static_cast<long>(scanned + static_cast<std::uint32_t>(__builtin_ctzll(word)));
    scanned += 64 - slot % 64;
  }
  return -1;
}

int TimerWheel::waitMs(std::int64_t now) const {
  long ahead = ticksToFirst();
  if (ahead < 0) return -1;
  std::int64_t due = static_cast<std::int64_t>(current_ + static_cast<std::uint64_t>(ahead)) * kTickNs;
  if (ahead == 0) {
    // The current tick's slot: its earliest timer, which may be a little ahead.
    due = std::numeric_limits<std::int64_t>::max();
    for (const TimerNode* n = heads_[current_ % kSlots]; n != nullptr; n = n->next) due = std::min(due, n->due);
  }
  std::int64_t left = due - now;
  if (left <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1 << 30));
}

}  // namespace http::server
