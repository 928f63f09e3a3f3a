// Per-key mutual exclusion for the idempotent-replay stage.
// KeyLocker is the interface the stage uses, so that another lock service can
// stand behind it; KeyLockTable is the in-process one and never fails.
// Shared state: the key locks, split by key hash into shards so that requests
// with different keys seldom meet on a table lock; each shard's map (and its
// spare nodes) is guarded by the shard's mutex. An entry lives only while
// someone holds or waits for its key, so the table holds no keys that are no
// longer in use; a few released nodes per shard are kept for reuse, which
// spares the allocations of a new key.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/errors.h"
#include "http/profiled_mutex.h"

namespace stages {

class KeyLocker {
 public:
  virtual ~KeyLocker() = default;
  // Blocks until the caller holds the key's lock.
  virtual http::Error lock(std::string_view key) = 0;
  // Takes the key's lock only if that needs no wait; false when the caller
  // would have to wait (the default: a service that cannot tell).
  virtual bool tryLock(std::string_view) { return false; }
  // Releases a lock the caller holds.
  virtual http::Error unlock(std::string_view key) = 0;
};

class KeyLockTable final : public KeyLocker {
 public:
  http::Error lock(std::string_view key) override;
  bool tryLock(std::string_view key) override;
  // Fails when the key is not locked.
  http::Error unlock(std::string_view key) override;
  // Keys currently held or waited for.
  std::size_t size();

 private:
  struct Slot {
    http::Mutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by the shard's mutex
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  using Slots = std::unordered_map<std::string, Slot, Hash, std::equal_to<>>;
  struct Shard {
    http::Mutex mutex;  // guards slots and spare
    Slots slots;        // nodes do not move, so a Slot stays put while in use
    std::vector<Slots::node_type> spare;
  };
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kSparePerShard = 8;

  Shard& shardOf(std::string_view key) { return shards_[Hash{}(key) % kShards]; }
  // The key's slot, made if absent and counted as used; under the shard's mutex.
  Slot& useLocked(Shard& shard, std::string_view key);
  // Uncounts a use; the slot goes when nobody uses it. Under the shard's mutex.
  void releaseLocked(Shard& shard, Slots::iterator it);

  std::array<Shard, kShards> shards_;
};

}  // namespace stages
