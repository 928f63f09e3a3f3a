// Stored answers of the idempotent-replay stage.
// AnswerStorage is the interface the stage uses, so that another store can
// stand behind it; AnswerStore is the in-process one and never fails.
//
// AnswerStore keeps each entry until its expiry on a clock of whole seconds
// since the Unix epoch (an expiry of 0 never expires). It owns two background
// threads, started by the constructor and stopped by close() or destruction:
// the clock task, which refreshes the clock from its source once a second, and
// the sweeper, which removes expired entries every sweep interval.
// Shared state: the entries, split by key hash into shards so that requests
// with different keys seldom wait for each other; each shard's entries, expiry
// order and byte total are guarded by the shard's readers-writer lock
// (look-ups read, stores and deletions write). The clock is one atomic value.
// An entry is one allocation (AnswerBlock: key and bytes together), indexed
// by an open-addressing table and linked into the expiry order in place.
// The entries are bounded in total size; each shard holds an equal share of
// the bound. An unexpired entry is never dropped to make room: a store that
// would pass its shard's share drops only expired entries, and fails when that
// is not enough. A caller reserves room for an answer before doing the work
// whose answer it will store, so that a full store refuses the work rather
// than the answer: the reserved bytes count against the share until the key's
// next store uses them or unreserve gives them back. An answer larger than a
// shard's share is not kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/errors.h"
#include "http/profiled_mutex.h"
#include "http/task.h"
#include "stages/idempotency/answer_index.h"
#include "stages/idempotency/expiry_order.h"
#include "stages/idempotency/key_hash.h"

namespace stages {

class AnswerStorage {
 public:
  virtual ~AnswerStorage() = default;
  // True when its calls wait on another process (they then run off the event loop).
  virtual bool remote() const { return false; }
  // The stored bytes of key; found is false when the key is empty, absent or expired.
  virtual http::Error get(std::string_view key, std::string& bytes, bool& found) = 0;
  // Stores bytes under key for lifetime, replacing any earlier entry; an empty
  // key or empty bytes are ignored.
  virtual http::Error set(std::string_view key, std::string_view bytes,
                          std::chrono::seconds lifetime) = 0;
  // Hands the stored bytes of key to use, found as for get. The bytes are valid
  // during the call only, so a store may lend its own rather than copy them.
  virtual http::Error read(std::string_view key,
                           const std::function<void(std::string_view)>& use, bool& found) {
    std::string bytes;
    if (http::Error e = get(key, bytes, found)) return e;
    if (found) use(bytes);
    return {};
  }
  // As set, for bytes the caller no longer needs: a store may keep them
  // without copying.
  virtual http::Error setOwned(std::string_view key, std::string&& bytes,
                               std::chrono::seconds lifetime) {
    return set(key, bytes, lifetime);
  }
  // As set, for size bytes that write puts into space of exactly that size:
  // a store may have them written straight into its own.
  virtual http::Error setWritten(std::string_view key, std::size_t size,
                                 const std::function<void(char*)>& write,
                                 std::chrono::seconds lifetime) {
    std::string bytes(size, '\0');
    write(bytes.data());
    return setOwned(key, std::move(bytes), lifetime);
  }
  // Holds room for one answer to be stored under key; room is false when the
  // store is full. The key's next store uses the room, else unreserve gives it
  // back. Neither waits on another process; a store without a bound of its own
  // always has room.
  virtual http::Error reserve(std::string_view key, bool& room) {
    (void)key;
    room = true;
    return {};
  }
  virtual void unreserve(std::string_view key) { (void)key; }
  // As setWritten, for a store shared by several instances, where a holder
  // whose lock lapsed (a paused process) may come second: the answer stored
  // first stays, and then lost is true and earlier holds it. A store of one
  // process replaces, as set does, since its locks never lapse.
  virtual http::Error setWrittenFirst(std::string_view key, std::size_t size,
                                      const std::function<void(char*)>& write,
                                      std::chrono::seconds lifetime, std::string& earlier,
                                      bool& lost) {
    (void)earlier;
    lost = false;
    return setWritten(key, size, write, lifetime);
  }
  // The awaited forms of read and setWrittenFirst, which a remote store
  // answers without holding the event loop; owner names the request (see
  // key_owner.h). By default the plain call, in place. The arguments outlive the wait.
  virtual http::Task readAwait(std::string_view key, const std::function<void(std::string_view)>& use,
                               bool& found, const void* owner) {
    (void)owner;
    return read(key, use, found);
  }
  virtual http::Task setWrittenFirstAwait(std::string_view key, std::size_t size,
                                          const std::function<void(char*)>& write,
                                          std::chrono::seconds lifetime, std::string& earlier, bool& lost,
                                          const void* owner) {
    (void)owner;
    return setWrittenFirst(key, size, write, lifetime, earlier, lost);
  }
};

// Whole seconds since the Unix epoch, from the system clock.
std::uint32_t unixSeconds();

struct AnswerStoreSettings {
  std::chrono::milliseconds clockInterval{1000};
  std::chrono::milliseconds sweepInterval = std::chrono::minutes(15);  // half the stage's lifetime
  // Key and encoded answer bytes of all entries together.
  std::size_t maxTotalBytes = std::size_t{256} << 20;
  // At most this many shards, and none with a share below minShardBytes
  // (a small bound is one shard).
  std::size_t shards = 64;
  std::size_t minShardBytes = std::size_t{1} << 20;
  // The room one reservation holds, key included: more than most answers need.
  // A larger answer takes the rest from the free room, or is refused.
  std::size_t reservedBytes = std::size_t{16} << 10;
  // The clock's source; tests inject their own.
  std::function<std::uint32_t()> clockSource = unixSeconds;
};

class AnswerStore final : public AnswerStorage {
 public:
  explicit AnswerStore(const AnswerStoreSettings& settings = {});
  ~AnswerStore() override;
  AnswerStore(const AnswerStore&) = delete;
  AnswerStore& operator=(const AnswerStore&) = delete;

  http::Error get(std::string_view key, std::string& bytes, bool& found) override;
  // Calls use under the shard's read lock: keep it short, and it must not use this store.
  http::Error read(std::string_view key, const std::function<void(std::string_view)>& use,
                   bool& found) override;
  http::Error set(std::string_view key, std::string_view bytes,
                  std::chrono::seconds lifetime) override;
  http::Error setOwned(std::string_view key, std::string&& bytes,
                       std::chrono::seconds lifetime) override;
  // Has the bytes written straight into the entry's own block.
  http::Error setWritten(std::string_view key, std::size_t size,
                         const std::function<void(char*)>& write,
                         std::chrono::seconds lifetime) override;
  // Drops expired entries of the key's shard as needed; room is false when
  // the share still has no room for one more reservation.
  http::Error reserve(std::string_view key, bool& room) override;
  void unreserve(std::string_view key) override;

  // Stops both background tasks and waits for them; the store stays usable.
  void close();
  // What the clock task does each interval: reads the source into the clock.
  void refreshClock();
  // What the sweeper does each interval, shard by shard: collects expired
  // keys under the shard's read lock, then deletes those still expired under
  // its write lock.
  void sweep();

  std::uint32_t now() const {
    return unrefreshed_.load(std::memory_order_relaxed) ? settings_.clockSource()
                                                        : clock_.load(std::memory_order_relaxed);
  }
  std::size_t size();
  std::size_t totalBytes();
  std::size_t shardCount() const { return shards_.size(); }
  std::size_t shardOf(std::string_view key) const { return Hash{}(key) % shards_.size(); }

 private:
  struct Hash {
    std::size_t operator()(std::string_view key) const {
      return hashKey(key);
    }
  };
  struct Shard {
    http::SharedMutex mutex;  // guards the fields below
    AnswerIndex entries;      // owns the entries' blocks
    ExpiryOrder byExpiry;     // every entry of entries, nearest to expiry first
    std::size_t totalBytes = 0;
    // Hashes of the keys with room reserved, each holding reservedBytes: room
    // is interchangeable, so two keys of one hash need not be told apart.
    // Its capacity, fixed at construction, fits every reservation the share allows.
    std::vector<std::size_t> reservedKeys;
    std::size_t maxBytes = 0;  // fixed at construction
  };

  bool expired(std::uint32_t expiry) const { return expiry != 0 && now() >= expiry; }
  Shard& shardFor(std::size_t hash) { return *shards_[hash % shards_.size()]; }
  // Takes the entry of key out of the shard, if there is one.
  static void eraseLocked(Shard& shard, std::string_view key, std::size_t hash);
  // Gives back the room held for a key of this hash; false when none was held.
  static bool unreserveLocked(Shard& shard, std::size_t hash);
  std::size_t reservedLocked(const Shard& shard) const {
    return shard.reservedKeys.size() * settings_.reservedBytes;
  }
  // Drops expired entries, nearest to expiry first, until need bytes more fit
  // the share; false when they still do not.
  bool makeRoomLocked(Shard& shard, std::size_t need);
  void sweepShard(Shard& shard);
  // Stores size bytes that write puts in place, as setWritten.
  http::Error place(std::string_view key, std::size_t size,
                    const std::function<void(char*)>& write, std::chrono::seconds lifetime);
  // Runs task every interval until close().
  void every(std::chrono::nanoseconds interval, void (AnswerStore::*task)());

  const AnswerStoreSettings settings_;
  std::atomic<std::uint32_t> clock_{0};
  std::atomic<bool> unrefreshed_{false};  // set once, when the clock thread could not start
  std::vector<std::unique_ptr<Shard>> shards_;  // the vector is fixed at construction

  http::Mutex stopMutex_;  // guards stopping_ for the tasks' waits
  std::condition_variable_any stopped_;
  bool stopping_ = false;
  std::thread clockTask_;
  std::thread sweeper_;
};

}  // namespace stages
