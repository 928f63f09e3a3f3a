/*
 * Keeps answers in a hash map beside an index ordered by expiry, and changes both, with the byte
 * total, under one writer lock. set stamps an expiry from the cached clock, get hides entries past
 * it, and sweep and set remove entries through eraseLocked. The constructor starts two threads
 * that run every, and close stops and joins them.
 */
#include "stages/idempotency_store.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "http/threads.h"

namespace stages {

std::uint32_t unixSeconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(seconds.count());
}

AnswerStore::AnswerStore(AnswerStoreSettings settings) : settings_(std::move(settings)) {
  // Read before the threads start: an expiry counted from a clock of 0 would already be past after
  // the first refresh.
  refreshClock();
  clockTask_ = http::spawnJoinable(
      "answer-clock", [this] { every(settings_.clockInterval, &AnswerStore::refreshClock); });
  sweeper_ = http::spawnJoinable("answer-sweeper",
                                 [this] { every(settings_.sweepInterval, &AnswerStore::sweep); });
}

AnswerStore::~AnswerStore() {
  close();
}

void AnswerStore::close() {
  {
    std::lock_guard lock(stopMutex_);
    // Set under the lock, so a task cannot test the flag, miss the notification and then wait a
    // whole interval.
    stopping_ = true;
  }
  stopped_.notify_all();
  if (clockTask_.joinable()) clockTask_.join();
  if (sweeper_.joinable()) sweeper_.join();
}

void AnswerStore::every(std::chrono::nanoseconds interval, void (AnswerStore::*task)()) {
  auto due = std::chrono::steady_clock::now() + interval;
  std::unique_lock lock(stopMutex_);
  // Waits on the condition rather than sleeping, so that close() ends the task at once.
  while (!stopped_.wait_until(lock, due, [this] { return stopping_; })) {
    lock.unlock();
    (this->*task)();
    lock.lock();
    // Counts from the planned time, not from the task's end, so run time does not add up to drift.
    due += interval;
  }
}

void AnswerStore::refreshClock() {
  clock_.store(settings_.clockSource(), std::memory_order_relaxed);
}

http::Error AnswerStore::get(std::string_view key, std::string& bytes, bool& found) {
  found = false;
  if (key.empty()) return {};
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || expired(it->second.expiry)) return {};
  bytes.assign(it->second.bytes);
  found = true;
  return {};
}

http::Error AnswerStore::set(std::string_view key, std::string_view bytes,
                             std::chrono::seconds lifetime) {
  if (key.empty() || bytes.empty()) return {};
  // At clock 1000 a lifetime of 60 gives 1060: readable at 1059, expired at 1060.
  std::uint32_t expiry = now() + static_cast<std::uint32_t>(lifetime.count());
  std::size_t cost = key.size() + bytes.size();
  std::lock_guard lock(mutex_);
  // Removed first, so the old bytes are not counted against the bound.
  if (auto it = entries_.find(key); it != entries_.end()) eraseLocked(it);
  // An answer larger than the whole bound is not kept; nothing else is dropped for it.
  if (cost > settings_.maxTotalBytes) return {};
  // With a bound of 100, a total of 90 and a cost of 30, entries go until the total is at most 70,
  // unexpired ones included.
  while (totalBytes_ + cost > settings_.maxTotalBytes && !byExpiry_.empty()) {
    eraseLocked(entries_.find(byExpiry_.begin()->second));
  }
  auto it = entries_.emplace(std::string(key), Entry{std::string(bytes), expiry}).first;
  byExpiry_.emplace(order(expiry), std::string_view(it->first));
  totalBytes_ += cost;
  return {};
}

void AnswerStore::eraseLocked(
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>>::iterator it) {
  // Must come before the map's erase, which frees the key this view points into.
  byExpiry_.erase({order(it->second.expiry), std::string_view(it->first)});
  totalBytes_ -= it->first.size() + it->second.bytes.size();
  entries_.erase(it);
}

void AnswerStore::sweep() {
  std::vector<std::string> due;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [expiry, key] : byExpiry_) {
      // The index is sorted, so the first unexpired entry ends the scan.
      if (!expired(expiry == UINT64_MAX ? 0 : static_cast<std::uint32_t>(expiry))) break;
      due.emplace_back(key);
    }
  }
  if (due.empty()) return;
  std::lock_guard lock(mutex_);
  for (const std::string& key : due) {
    auto it = entries_.find(key);
    // A key stored afresh since it was collected is kept.
    if (it != entries_.end() && expired(it->second.expiry)) eraseLocked(it);
  }
}

std::size_t AnswerStore::size() {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::size_t AnswerStore::totalBytes() {
  std::shared_lock lock(mutex_);
  return totalBytes_;
}

}  // namespace stages
