#include "stages/idempotency/store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

namespace {

std::size_t shardCountFor(const AnswerStoreSettings& s) {
  std::size_t byBytes = s.minShardBytes == 0 ? s.shards : s.maxTotalBytes / s.minShardBytes;
  std::size_t n = s.shards < byBytes ? s.shards : byBytes;
  return n == 0 ? 1 : n;
}

AnswerStoreSettings withRoomToReserve(AnswerStoreSettings s) {
  if (s.reservedBytes == 0) s.reservedBytes = 1;
  return s;
}

}  // namespace

AnswerStore::AnswerStore(const AnswerStoreSettings& settings) : settings_(withRoomToReserve(settings)) {
  std::size_t n = shardCountFor(settings_);
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto shard = std::make_unique<Shard>();
    // The remainder goes to the first shards, so the shares add up to the bound.
    shard->maxBytes = settings_.maxTotalBytes / n + (i < settings_.maxTotalBytes % n ? 1 : 0);
    shard->reservedKeys.reserve(shard->maxBytes / settings_.reservedBytes + 1);
    shards_.push_back(std::move(shard));
  }
  refreshClock();
  // Without a clock thread now() reads the source itself; without a sweeper,
  // expired entries go when their shard's bound needs the room.
  if (http::Error e = http::spawnJoinable(
          "answer-clock", [this] { every(settings_.clockInterval, &AnswerStore::refreshClock); },
          clockTask_)) {
    unrefreshed_.store(true);
  }
  if (http::Error e = http::spawnJoinable(
          "answer-sweeper", [this] { every(settings_.sweepInterval, &AnswerStore::sweep); }, sweeper_)) {
    std::fputs(("idempotency store: no sweeper: " + e.text() + "\n").c_str(), stderr);
  }
}

AnswerStore::~AnswerStore() {
  close();
}

void AnswerStore::close() {
  {
    std::lock_guard lock(stopMutex_);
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
    due += interval;
  }
}

void AnswerStore::refreshClock() {
  clock_.store(settings_.clockSource(), std::memory_order_relaxed);
}

http::Error AnswerStore::get(std::string_view key, std::string& bytes, bool& found) {
  return AnswerStore::read(key, [&bytes](std::string_view stored) { bytes.assign(stored); }, found);
}

http::Error AnswerStore::read(std::string_view key,
                              const std::function<void(std::string_view)>& use, bool& found) {
  found = false;
  if (key.empty()) return {};
  std::size_t hash = Hash{}(key);
  Shard& shard = shardFor(hash);
  std::shared_lock lock(shard.mutex);
  const AnswerBlock* entry = shard.entries.find(key, hash);
  if (entry == nullptr || expired(entry->expiry)) return {};
  found = true;
  use(entry->bytes());
  return {};
}

http::Error AnswerStore::set(std::string_view key, std::string_view bytes,
                             std::chrono::seconds lifetime) {
  return place(
      key, bytes.size(), [bytes](char* out) { std::memcpy(out, bytes.data(), bytes.size()); },
      lifetime);
}

http::Error AnswerStore::setOwned(std::string_view key, std::string&& bytes,
                                  std::chrono::seconds lifetime) {
  // The entry's block holds key and bytes together, so the bytes are copied in all the same.
  return set(key, bytes, lifetime);
}

http::Error AnswerStore::setWritten(std::string_view key, std::size_t size,
                                    const std::function<void(char*)>& write,
                                    std::chrono::seconds lifetime) {
  return place(key, size, write, lifetime);
}

http::Error AnswerStore::place(std::string_view key, std::size_t size,
                               const std::function<void(char*)>& write,
                               std::chrono::seconds lifetime) {
  if (key.empty()) return {};
  if (size == 0) {
    unreserve(key);
    return {};
  }
  std::size_t hash = Hash{}(key);
  Shard& shard = shardFor(hash);
  // An answer larger than the whole share is not kept; nothing else is dropped for it.
  AnswerBlockPtr block;
  if (size <= shard.maxBytes && key.size() <= shard.maxBytes - size) {
    // Made and filled before locking: the shard waits only for the table's own work.
    block = AnswerBlockPtr::make(key, size, now() + static_cast<std::uint32_t>(lifetime.count()));
    write(block->bytesData());
    block->keyHash = hash;
  }
  std::lock_guard lock(shard.mutex);
  eraseLocked(shard, key, hash);  // the earlier entry, replaced
  unreserveLocked(shard, hash);   // its room is the entry's now
  if (!block) return {};
  if (!makeRoomLocked(shard, block->cost())) {
    return http::makeError("the store is full: " + std::to_string(block->cost()) +
                           " bytes do not fit beside the unexpired answers");
  }
  shard.byExpiry.add(*block);
  shard.totalBytes += block->cost();
  shard.entries.insert(std::move(block), hash);
  return {};
}

bool AnswerStore::makeRoomLocked(Shard& shard, std::size_t need) {
  auto fits = [&] { return shard.totalBytes + reservedLocked(shard) + need <= shard.maxBytes; };
  while (!fits() && !shard.byExpiry.empty() && expired(shard.byExpiry.first()->expiry)) {
    const AnswerBlock& nearest = *shard.byExpiry.first();
    // Its slot and its neighbour in the order are far apart in memory: both
    // loads start before the first of them is waited for.
    shard.entries.prefetch(nearest.keyHash);
    __builtin_prefetch(nearest.later);
    eraseLocked(shard, nearest.key(), nearest.keyHash);
  }
  return fits();
}

http::Error AnswerStore::reserve(std::string_view key, bool& room) {
  room = true;
  if (key.empty()) return {};
  std::size_t hash = Hash{}(key);
  Shard& shard = shardFor(hash);
  std::lock_guard lock(shard.mutex);
  room = makeRoomLocked(shard, settings_.reservedBytes);
  if (room) shard.reservedKeys.push_back(hash);
  return {};
}

void AnswerStore::unreserve(std::string_view key) {
  if (key.empty()) return;
  std::size_t hash = Hash{}(key);
  Shard& shard = shardFor(hash);
  std::lock_guard lock(shard.mutex);
  unreserveLocked(shard, hash);
}

bool AnswerStore::unreserveLocked(Shard& shard, std::size_t hash) {
  auto& keys = shard.reservedKeys;
  auto held = std::find(keys.begin(), keys.end(), hash);
  if (held == keys.end()) return false;
  *held = keys.back();
  keys.pop_back();
  return true;
}

void AnswerStore::eraseLocked(Shard& shard, std::string_view key, std::size_t hash) {
  AnswerBlockPtr entry = shard.entries.take(key, hash);
  if (!entry) return;
  shard.byExpiry.remove(*entry);
  shard.totalBytes -= entry->cost();
}

void AnswerStore::sweep() {
  for (const std::unique_ptr<Shard>& shard : shards_) sweepShard(*shard);
}

void AnswerStore::sweepShard(Shard& shard) {
  std::vector<std::string> due;
  {
    std::shared_lock lock(shard.mutex);
    for (const AnswerBlock* entry = shard.byExpiry.first(); entry != nullptr && expired(entry->expiry);
         entry = entry->later) {
      due.emplace_back(entry->key());
    }
  }
  if (due.empty()) return;
  std::lock_guard lock(shard.mutex);
  for (const std::string& key : due) {
    std::size_t hash = Hash{}(key);
    const AnswerBlock* entry = shard.entries.find(key, hash);
    // A key stored afresh since it was collected is kept.
    if (entry != nullptr && expired(entry->expiry)) eraseLocked(shard, key, hash);
  }
}

std::size_t AnswerStore::size() {
  std::size_t n = 0;
  for (const std::unique_ptr<Shard>& shard : shards_) {
    std::shared_lock lock(shard->mutex);
    n += shard->entries.size();
  }
  return n;
}

std::size_t AnswerStore::totalBytes() {
  std::size_t n = 0;
  for (const std::unique_ptr<Shard>& shard : shards_) {
    std::shared_lock lock(shard->mutex);
    n += shard->totalBytes;
  }
  return n;
}

}  // namespace stages
