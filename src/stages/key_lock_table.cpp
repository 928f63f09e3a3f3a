/*
 * Gives each key its own mutex, made on first use and removed with its last user; waiting happens
 * outside the table's lock, so other keys stay available.
 */
#include "stages/key_lock_table.h"

#include <mutex>

namespace stages {

http::Error KeyLockTable::lock(std::string_view key) {
  Slot* slot = nullptr;
  {
    std::lock_guard table(tableMutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) it = slots_.emplace(std::string(key), std::make_unique<Slot>()).first;
    slot = it->second.get();
    // Counted before waiting, so the slot cannot be removed under a waiter.
    ++slot->users;
  }
  slot->mutex.lock();
  return {};
}

http::Error KeyLockTable::unlock(std::string_view key) {
  std::lock_guard table(tableMutex_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return http::makeError("key is not locked");
  it->second->mutex.unlock();
  // Erasing destroys the mutex, so it is unlocked first and kept while others are counted.
  if (--it->second->users == 0) slots_.erase(it);
  return {};
}

std::size_t KeyLockTable::size() {
  std::lock_guard table(tableMutex_);
  return slots_.size();
}

}  // namespace stages
