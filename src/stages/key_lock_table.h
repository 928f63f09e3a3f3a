// Per-key mutual exclusion for the idempotent-replay stage.
// KeyLocker is the interface the stage uses, so that another lock service can
// stand behind it; KeyLockTable is the in-process one and never fails.
// Shared state: the table of key locks, guarded by tableMutex_. An entry lives
// only while someone holds or waits for its key, so the table holds no keys
// that are no longer in use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/errors.h"
#include "http/profiled_mutex.h"

namespace stages {

class KeyLocker {
 public:
  virtual ~KeyLocker() = default;
  // Blocks until the caller holds the key's lock.
  virtual http::Error lock(std::string_view key) = 0;
  // Releases a lock the caller holds.
  virtual http::Error unlock(std::string_view key) = 0;
};

class KeyLockTable final : public KeyLocker {
 public:
  http::Error lock(std::string_view key) override;
  // Fails when the key is not locked.
  http::Error unlock(std::string_view key) override;
  // Keys currently held or waited for.
  std::size_t size();

 private:
  struct Slot {
    http::Mutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by tableMutex_
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };

  http::Mutex tableMutex_;
  std::unordered_map<std::string, std::unique_ptr<Slot>, Hash, std::equal_to<>> slots_;
};

}  // namespace stages
