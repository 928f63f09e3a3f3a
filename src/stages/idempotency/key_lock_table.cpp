#include "stages/idempotency/key_lock_table.h"

#include <mutex>
#include <utility>

namespace stages {

KeyLockTable::Slot& KeyLockTable::useLocked(Shard& shard, std::string_view key) {
  auto it = shard.slots.find(key);
  if (it == shard.slots.end()) {
    if (shard.spare.empty()) {
      it = shard.slots.try_emplace(std::string(key)).first;
    } else {
      Slots::node_type node = std::move(shard.spare.back());
      shard.spare.pop_back();
      node.key().assign(key);
      it = shard.slots.insert(std::move(node)).position;
    }
  }
  // Counted before waiting, so the slot cannot be removed under a waiter.
  ++it->second.users;
  return it->second;
}

void KeyLockTable::releaseLocked(Shard& shard, Slots::iterator it) {
  if (--it->second.users == 0) {
    // Nobody holds or waits for it: its lock is free and can serve another key.
    Slots::node_type node = shard.slots.extract(it);
    if (shard.spare.size() < kSparePerShard) shard.spare.push_back(std::move(node));
  }
}

http::Error KeyLockTable::lock(std::string_view key) {
  Shard& shard = shardOf(key);
  Slot* slot = nullptr;
  {
    std::lock_guard table(shard.mutex);
    slot = &useLocked(shard, key);
  }
  slot->mutex.lock();
  return {};
}

bool KeyLockTable::tryLock(std::string_view key) {
  Shard& shard = shardOf(key);
  std::lock_guard table(shard.mutex);
  Slot& slot = useLocked(shard, key);
  if (slot.mutex.try_lock()) return true;
  releaseLocked(shard, shard.slots.find(key));
  return false;
}

http::Error KeyLockTable::unlock(std::string_view key) {
  Shard& shard = shardOf(key);
  std::lock_guard table(shard.mutex);
  auto it = shard.slots.find(key);
  if (it == shard.slots.end()) return http::makeError("key is not locked");
  it->second.mutex.unlock();
  releaseLocked(shard, it);
  return {};
}
std::size_t KeyLockTable::size() {
  std::size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard table(shard.mutex);
    n += shard.slots.size();
  }
  return n;
}

}  // namespace stages
