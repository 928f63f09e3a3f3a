// Stored answers of the idempotent-replay stage.
// AnswerStorage is the interface the stage uses, so that another store can
// stand behind it; AnswerStore is the in-process one and never fails.
//
// AnswerStore keeps each entry until its expiry on a clock of whole seconds
// since the Unix epoch (an expiry of 0 never expires). It owns two background
// threads, started by the constructor and stopped by close() or destruction:
// the clock task, which refreshes the clock from its source once a second, and
// the sweeper, which removes expired entries every sweep interval.
// Shared state: entries_, byExpiry_ and totalBytes_, guarded by the
// readers-writer lock mutex_ (look-ups read, stores and deletions write); the
// clock is one atomic value.
// The entries are bounded in total size: a store that would pass the bound
// first drops the entries nearest to expiry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/errors.h"
#include "http/profiled_mutex.h"

namespace stages {

class AnswerStorage {
 public:
  virtual ~AnswerStorage() = default;
  // The stored bytes of key; found is false when the key is empty, absent or expired.
  virtual http::Error get(std::string_view key, std::string& bytes, bool& found) = 0;
  // Stores bytes under key for lifetime, replacing any earlier entry; an empty
  // key or empty bytes are ignored.
  virtual http::Error set(std::string_view key, std::string_view bytes,
                          std::chrono::seconds lifetime) = 0;
};

// Whole seconds since the Unix epoch, from the system clock.
std::uint32_t unixSeconds();

struct AnswerStoreSettings {
  std::chrono::milliseconds clockInterval{1000};
  std::chrono::milliseconds sweepInterval = std::chrono::minutes(15);  // half the stage's lifetime
  // Key and encoded answer bytes of all entries together.
  std::size_t maxTotalBytes = std::size_t{256} << 20;
  // The clock's source; tests inject their own.
  std::function<std::uint32_t()> clockSource = unixSeconds;
};

class AnswerStore final : public AnswerStorage {
 public:
  explicit AnswerStore(AnswerStoreSettings settings = {});
  ~AnswerStore() override;
  AnswerStore(const AnswerStore&) = delete;
  AnswerStore& operator=(const AnswerStore&) = delete;

  http::Error get(std::string_view key, std::string& bytes, bool& found) override;
  http::Error set(std::string_view key, std::string_view bytes,
                  std::chrono::seconds lifetime) override;

  // Stops both background tasks and waits for them; the store stays usable.
  void close();
  // What the clock task does each interval: reads the source into the clock.
  void refreshClock();
  // What the sweeper does each interval: collects expired keys under the read
  // lock, then deletes those still expired under the write lock.
  void sweep();

  std::uint32_t now() const { return clock_.load(std::memory_order_relaxed); }
  std::size_t size();
  std::size_t totalBytes();

 private:
  struct Entry {
    std::string bytes;
    std::uint32_t expiry = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  // Entries ordered by expiry, never-expiring ones last; the key views point
  // into entries_, whose keys do not move.
  using ExpiryIndex = std::set<std::pair<std::uint64_t, std::string_view>>;

  static std::uint64_t order(std::uint32_t expiry) { return expiry == 0 ? UINT64_MAX : expiry; }
  bool expired(std::uint32_t expiry) const { return expiry != 0 && now() >= expiry; }
  void eraseLocked(std::unordered_map<std::string, Entry, Hash, std::equal_to<>>::iterator it);
  // Runs task every interval until close().
  void every(std::chrono::nanoseconds interval, void (AnswerStore::*task)());

  const AnswerStoreSettings settings_;
  std::atomic<std::uint32_t> clock_{0};

  http::SharedMutex mutex_;  // guards entries_, byExpiry_, totalBytes_
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  ExpiryIndex byExpiry_;
  std::size_t totalBytes_ = 0;

  http::Mutex stopMutex_;  // guards stopping_ for the tasks' waits
  std::condition_variable_any stopped_;
  bool stopping_ = false;
  std::thread clockTask_;
  std::thread sweeper_;
};

}  // namespace stages
