#include "stages/idempotency/store.h"

#include <cstdio>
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

constexpr float kMaxLoadFactor = 0.25f;

std::size_t shardCountFor(const AnswerStoreSettings& s) {
  std::size_t byBytes = s.minShardBytes == 0 ? s.shards : s.maxTotalBytes / s.minShardBytes;
  std::size_t n = s.shards < byBytes ? s.shards : byBytes;
  return n == 0 ? 1 : n;
}

}  // namespace

AnswerStore::AnswerStore(const AnswerStoreSettings& settings) : settings_(settings) {
  std::size_t n = shardCountFor(settings_);
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto shard = std::make_unique<Shard>();
    // Mostly empty buckets: a look-up of a fresh key (two per first run) then
    // ends at its empty bucket without touching a node of another key.
    shard->entries.max_load_factor(kMaxLoadFactor);
    // The remainder goes to the first shards, so the shares add up to the bound.
    shard->maxBytes = settings_.maxTotalBytes / n + (i < settings_.maxTotalBytes % n ? 1 : 0);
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
  Shard& shard = *shards_[shardOf(key)];
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end() || expired(it->second.expiry)) return {};
  found = true;
  use(it->second.bytes);
  return {};
}

http::Error AnswerStore::set(std::string_view key, std::string_view bytes,
                             std::chrono::seconds lifetime) {
  if (key.empty() || bytes.empty()) return {};
  return store(key, std::string(bytes), lifetime);
}

http::Error AnswerStore::setOwned(std::string_view key, std::string&& bytes,
                                  std::chrono::seconds lifetime) {
  if (key.empty() || bytes.empty()) return {};
  return store(key, std::move(bytes), lifetime);
}

http::Error AnswerStore::store(std::string_view key, std::string&& bytes,
                               std::chrono::seconds lifetime) {
  std::uint32_t expiry = now() + static_cast<std::uint32_t>(lifetime.count());
  std::size_t cost = key.size() + bytes.size();
  Shard& shard = *shards_[shardOf(key)];
  // Made before locking: the shard waits only for the table's own work.
  std::string ownedKey(key);
  std::lock_guard lock(shard.mutex);
  // One look-up finds an earlier entry or places the new one.
  auto [it, fresh] = shard.entries.try_emplace(std::move(ownedKey));
  if (!fresh) unindexLocked(shard, it);
  // An answer larger than the whole share is not kept; nothing else is dropped for it.
  if (cost > shard.maxBytes) {
    shard.entries.erase(it);
    return {};
  }
  // The new entry is not in the index yet, so it is never the one dropped.
  while (shard.totalBytes + cost > shard.maxBytes && !shard.byExpiry.empty()) {
    eraseLocked(shard, shard.entries.find(shard.byExpiry.begin()->second));
  }
  Entry& entry = it->second;
  entry.bytes = std::move(bytes);
  entry.expiry = expiry;
  // Mostly the latest expiry, so placed at the end in constant time.
  entry.byExpiry =
      shard.byExpiry.emplace_hint(shard.byExpiry.end(), order(expiry), std::string_view(it->first));
  shard.totalBytes += cost;
  return {};
}

void AnswerStore::unindexLocked(Shard& shard, Entries::iterator it) {
  shard.byExpiry.erase(it->second.byExpiry);
  shard.totalBytes -= it->first.size() + it->second.bytes.size();
}

void AnswerStore::eraseLocked(Shard& shard, Entries::iterator it) {
  unindexLocked(shard, it);
  shard.entries.erase(it);
}

void AnswerStore::sweep() {
  for (const std::unique_ptr<Shard>& shard : shards_) sweepShard(*shard);
}

void AnswerStore::sweepShard(Shard& shard) {
  std::vector<std::string> due;
  {
    std::shared_lock lock(shard.mutex);
    for (const auto& [expiry, key] : shard.byExpiry) {
      if (!expired(expiry == UINT64_MAX ? 0 : static_cast<std::uint32_t>(expiry))) break;
      due.emplace_back(key);
    }
  }
  if (due.empty()) return;
  std::lock_guard lock(shard.mutex);
  for (const std::string& key : due) {
    auto it = shard.entries.find(key);
    // A key stored afresh since it was collected is kept.
    if (it != shard.entries.end() && expired(it->second.expiry)) eraseLocked(shard, it);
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
