/*
 * Passes each key's lock from holder to waiter in arrival order. Taking a lock finds or claims the
 * key's slot and counts the caller in users, whether it gets the lock or queues; unlock() and
 * cancel() uncount through releaseLocked(), which frees the slot at zero. Slots change only under
 * their shard's mutex, while a blocked thread sleeps on its own waiter, outside that mutex.
 */
#include "stages/idempotency/key_lock_table.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace stages {
namespace {

// The waiter of a thread that blocks in lock().
class ThreadWaiter final : public KeyWaiter {
 public:
  void granted() override {
    std::lock_guard hold(mutex_);
    granted_ = true;
    // Notified under the mutex: the waiter lives on the stack of lock(), and its thread cannot
    // return and destroy it before notify_one() is done.
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock hold(mutex_);
    // The flag keeps a grant that arrives before the wait begins.
    cv_.wait(hold, [this] { return granted_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool granted_ = false;
};

}  // namespace

KeyLockTable::SlotUse* KeyLockTable::findLocked(Shard& shard, std::string_view key,
                                                std::size_t hash) {
  for (SlotUse& use : shard.uses) {
    if (use.users != 0 && use.hash == hash && use.slot->key == key) return &use;
  }
  return nullptr;
}

KeyLockTable::Slot& KeyLockTable::useLocked(Shard& shard, std::string_view key, std::size_t hash) {
  SlotUse* use = findLocked(shard, key, hash);
  if (use == nullptr) {
    for (SlotUse& candidate : shard.uses) {
      if (candidate.users == 0) {
        use = &candidate;
        break;
      }
    }
    if (use == nullptr) use = &shard.uses.emplace_back(SlotUse{0, 0, std::make_unique<Slot>()});
    // A free slot is already unheld with an empty queue, so only hash and key need setting.
    use->hash = hash;
    use->slot->key.assign(key);
  }
  // Counted before waiting, so the slot cannot be given to another key under a waiter.
  ++use->users;
  return *use->slot;
}

void KeyLockTable::releaseLocked(Shard& shard, SlotUse& use) {
  if (--use.users != 0) return;
  // Nobody holds or waits for it: it can serve another key.
  std::size_t free = 0;
  for (const SlotUse& u : shard.uses) free += u.users == 0 ? 1 : 0;
  if (free <= kSparePerShard) return;
  // With 8 spares, the ninth free slot goes: the last entry takes its place, so order is lost and
  // use must not be touched afterwards.
  use = std::move(shard.uses.back());
  shard.uses.pop_back();
}

bool KeyLockTable::lockOrQueue(std::string_view key, KeyWaiter& waiter) {
  std::size_t hash = hashOf(key);
  Shard& shard = shardOf(hash);
  std::lock_guard table(shard.mutex);
  Slot& slot = useLocked(shard, key, hash);
  if (!slot.held) {
    slot.held = true;
    return true;
  }
  slot.waiters.push_back(&waiter);
  return false;
}

void KeyLockTable::cancel(std::string_view key, KeyWaiter& waiter) {
  std::size_t hash = hashOf(key);
  Shard& shard = shardOf(hash);
  std::lock_guard table(shard.mutex);
  SlotUse* use = findLocked(shard, key, hash);
  if (use == nullptr) return;
  auto& waiters = use->slot->waiters;
  auto it = std::find(waiters.begin(), waiters.end(), &waiter);
  // Already granted: the lock is this waiter's, and it still has to unlock.
  if (it == waiters.end()) return;
  waiters.erase(it);
  releaseLocked(shard, *use);
}

http::Error KeyLockTable::lock(std::string_view key) {
  ThreadWaiter waiter;
  if (!lockOrQueue(key, waiter)) waiter.wait();
  return {};
}

bool KeyLockTable::tryLock(std::string_view key) {
  std::size_t hash = hashOf(key);
  Shard& shard = shardOf(hash);
  std::lock_guard table(shard.mutex);
  Slot& slot = useLocked(shard, key, hash);
  if (!slot.held) {
    slot.held = true;
    return true;
  }
  // Takes back only this call's count, say 2 to 1; the holder's keeps the slot.
  releaseLocked(shard, *findLocked(shard, key, hash));
  return false;
}

http::Error KeyLockTable::unlock(std::string_view key) {
  std::size_t hash = hashOf(key);
  Shard& shard = shardOf(hash);
  KeyWaiter* next = nullptr;
  {
    std::lock_guard table(shard.mutex);
    SlotUse* use = findLocked(shard, key, hash);
    if (use == nullptr || !use->slot->held) return http::makeError("key is not locked");
    Slot& slot = *use->slot;
    if (!slot.waiters.empty()) {
      // Handed on: the lock stays held, now by the first waiter.
      next = slot.waiters.front();
      slot.waiters.pop_front();
    } else {
      slot.held = false;
    }
    // Uncounts the old holder only: with two waiters users goes from 3 to 2, and the new holder
    // was counted when it queued.
    releaseLocked(shard, *use);
  }
  if (next != nullptr) next->granted();
  return {};
}

std::size_t KeyLockTable::size() {
  std::size_t n = 0;
  // Shards are locked one after another, so under concurrent use the sum is no snapshot.
  for (Shard& shard : shards_) {
    std::lock_guard table(shard.mutex);
    for (const SlotUse& use : shard.uses) n += use.users != 0 ? 1 : 0;
  }
  return n;
}

}  // namespace stages
