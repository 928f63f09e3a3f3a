/*
 * Lends each key in use a slot with a mutex, found by scanning the list of the key's shard. The
 * shard's mutex covers finding, counting and giving back slots, while the slot's own mutex is the
 * key's lock. The user count includes waiters and ties the slot to its key until the last user
 * leaves.
 */
#include "stages/idempotency/key_lock_table.h"

#include <mutex>
#include <utility>

namespace stages {

KeyLockTable::SlotUse* KeyLockTable::findLocked(Shard& shard, std::string_view key,
                                                std::size_t hash) {
  for (SlotUse& use : shard.uses) {
    // A free slot still carries its last hash and key, so the count has to be checked as well.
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
    use->hash = hash;
    use->slot->key.assign(key);
  }
  // Counted before waiting, so the slot cannot be given to another key under a waiter.
  ++use->users;
  return *use->slot;
}

void KeyLockTable::releaseLocked(Shard& shard, SlotUse& use) {
  if (--use.users != 0) return;
  // Nobody holds or waits for it: its lock is free and can serve another key.
  std::size_t free = 0;
  // The slot just freed is counted too: with 8 spare ones allowed, the ninth free slot is dropped.
  for (const SlotUse& u : shard.uses) free += u.users == 0 ? 1 : 0;
  if (free <= kSparePerShard) return;
  // The last entry fills the gap, so pointers into the list are stale afterwards; the slots
  // themselves do not move.
  use = std::move(shard.uses.back());
  shard.uses.pop_back();
}

http::Error KeyLockTable::lock(std::string_view key) {
  std::size_t hash = hashOf(key);
  Shard& shard = shardOf(hash);
  Slot* slot = nullptr;
  {
    std::lock_guard table(shard.mutex);
    slot = &useLocked(shard, key, hash);
  }
  // Waits without the shard's mutex, which the holder needs in unlock to end this wait.
  slot->mutex.lock();
  return {};
}

bool KeyLockTable::tryLock(std::string_view key) {
  std::size_t hash = hashOf(key);
  Shard& shard = shardOf(hash);
  std::lock_guard table(shard.mutex);
  Slot& slot = useLocked(shard, key, hash);
  if (slot.mutex.try_lock()) return true;
  // Takes back the use counted above, or the slot would never become free.
  releaseLocked(shard, *findLocked(shard, key, hash));
  return false;
}

http::Error KeyLockTable::unlock(std::string_view key) {
  std::size_t hash = hashOf(key);
  Shard& shard = shardOf(hash);
  std::lock_guard table(shard.mutex);
  SlotUse* use = findLocked(shard, key, hash);
  if (use == nullptr) return http::makeError("key is not locked");
  // Unlocked before the release, which may destroy the slot and its mutex.
  use->slot->mutex.unlock();
  releaseLocked(shard, *use);
  return {};
}

std::size_t KeyLockTable::size() {
  std::size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard table(shard.mutex);
    for (const SlotUse& use : shard.uses) n += use.users != 0 ? 1 : 0;
  }
  return n;
}

}  // namespace stages
