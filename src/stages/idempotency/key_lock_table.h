// Per-key mutual exclusion for the idempotent-replay stage.
// KeyLocker is the interface the stage uses, so that another lock service can
// stand behind it; KeyLockTable is the in-process one and never fails.
// A request that finds its key held waits without a thread: it queues a
// KeyWaiter, and the holder's unlock hands the lock to the first waiter and
// calls its granted(). Blocking lock() (outside an event loop) queues a waiter
// that wakes its own thread.
// Shared state: the key locks, split by key hash into shards so that requests
// with different keys seldom meet on a table lock; each shard's slots are
// guarded by the shard's mutex. A slot belongs to a key only while someone
// holds or waits for it, so the table holds no keys that are no longer in use;
// a few free slots per shard are kept for the next keys, so that locking a key
// in the common case (few keys in use at once) allocates nothing and finds
// its slot in a short scan of one shard's list.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "http/errors.h"
#include "http/profiled_mutex.h"
#include "http/task.h"
#include "stages/idempotency/key_hash.h"

namespace stages {

// One request waiting for a key. granted() runs on the thread that released
// the key, once the waiter holds it; it must not call back into the locker.
class KeyWaiter {
 public:
  virtual void granted() = 0;

 protected:
  ~KeyWaiter() = default;
};

class KeyLocker {
 public:
  virtual ~KeyLocker() = default;
  // True when its calls wait on another process (they then run off the event loop).
  virtual bool remote() const { return false; }
  // Takes the key's lock at once (true), or queues waiter for it (false).
  // The default, for a locker that cannot queue, takes it by lock() in place.
  virtual bool lockOrQueue(std::string_view key, KeyWaiter& waiter) {
    (void)waiter;
    return !lock(key);
  }
  // A queued waiter that no longer wants the key (its request ended).
  virtual void cancel(std::string_view key, KeyWaiter& waiter) {
    (void)key;
    (void)waiter;
  }
  // Blocks until the caller holds the key's lock.
  virtual http::Error lock(std::string_view key) = 0;
  // Takes the key's lock only if that needs no wait; false when the caller
  // would have to wait (the default: a service that cannot tell).
  virtual bool tryLock(std::string_view) { return false; }
  // Releases a lock the caller holds.
  virtual http::Error unlock(std::string_view key) = 0;
  // The awaited forms of lock and unlock, which a remote locker answers
  // without holding the event loop; owner names the request (see
  // key_owner.h). By default the plain call, in place.
  virtual http::Task lockAwait(std::string_view key, const void* owner) {
    (void)owner;
    return lock(key);
  }
  virtual http::Task unlockAwait(std::string_view key, const void* owner) {
    (void)owner;
    return unlock(key);
  }
};

class KeyLockTable final : public KeyLocker {
 public:
  http::Error lock(std::string_view key) override;
  bool tryLock(std::string_view key) override;
  bool lockOrQueue(std::string_view key, KeyWaiter& waiter) override;
  void cancel(std::string_view key, KeyWaiter& waiter) override;
  // Fails when the key is not locked.
  http::Error unlock(std::string_view key) override;
  // Keys currently held or waited for.
  std::size_t size();

 private:
  struct Slot {
    bool held = false;
    std::deque<KeyWaiter*> waiters;  // in arrival order
    std::string key;  // while in use; its capacity is kept for the next key
  };
  struct SlotUse {
    std::size_t hash = 0;
    std::size_t users = 0;  // holders and waiters; 0: the slot is free
    std::unique_ptr<Slot> slot;  // stays put while the list changes
  };
  struct Shard {
    http::Mutex mutex;  // guards uses, and each slot's key, holder and waiters
    std::vector<SlotUse> uses;
  };
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kSparePerShard = 8;

  static std::size_t hashOf(std::string_view key) { return hashKey(key); }
  Shard& shardOf(std::size_t hash) { return shards_[hash % kShards]; }
  // The use of key's slot, or null; under the shard's mutex.
  static SlotUse* findLocked(Shard& shard, std::string_view key, std::size_t hash);
  // The key's slot, taken (a free one, or a new one) if absent, and counted
  // as used; under the shard's mutex.
  static Slot& useLocked(Shard& shard, std::string_view key, std::size_t hash);
  // Uncounts a use; a slot nobody uses is free, and dropped beyond the spare
  // ones. Under the shard's mutex.
  static void releaseLocked(Shard& shard, SlotUse& use);

  std::array<Shard, kShards> shards_;
};

}  // namespace stages
