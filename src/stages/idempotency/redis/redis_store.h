// The answer store and key lock of the idempotent-replay stage, shared by
// every instance of the service through one Redis server.
//
// Keys (any bytes, sent binary-safe), the client's key as their hash tag, so
// that both names of a key share one slot of a Redis Cluster:
//   <prefix>{<key>}:answer  the encoded answer, SET NX with EX <lifetime>: the
//                           answer stored first stays (see setFirst)
//   <prefix>{<key>}:lock    the cross-instance lock: a unique token, SET NX PX <lease>
// A lock is renewed while its request runs longer than half the lease, and is
// released only by its owner (compare-and-delete in one script); a holder that
// dies loses it when the lease runs out. Waiters in this process queue on an
// in-process key lock, so that only one of them asks Redis; that one retries
// with a short back-off bounded by lockWait, then looks the answer up again.
//
// Round trips for a first request: one (SET NX on the lock, then GET of the
// answer) takes the lock at once when it is free and looks the answer up; the
// stage's lock and second look-up then need none; one (SET of the answer, then
// DEL of the lock) stores the answer and releases. Redis runs a connection's
// commands in order, and a holder stores its answer before its lock goes, so a
// lock found free means any answer is already visible to the GET after it, and
// a waiter never sees the lock free without the answer: no transaction needed.
// A replay costs one round trip (two when the lock was free and so taken beside
// the answer). The lock is deleted directly only while it is certainly still
// ours (within its lease, less a fifth for the clocks); later only by the
// compare-and-delete script.
// No script runs on the way of a request that ends within its lease, which
// keeps Redis's work per request small. So the store and the locker must be used
// as a pair on one thread per request, as the stage does: a look-up that misses
// may hand the caller the key's lock, which its lock() then takes over.
//
// On an event loop each call's round trips go through that loop's own client
// (redis_loop_client.h) and the request waits parked; elsewhere (the renewer,
// tools, in-process tests) the blocking pool runs them in place. The awaited
// forms name the request that holds the key (owner); the plain ones take it
// from KeyOwner::current().
// Shared state: the locks this process holds (token, renewal time, what the
// look-up already saw), split into shards, each guarded by its mutex; the
// loops' clients, made on a loop's first call and kept by that loop, found
// through clientsMutex_ (and a per-thread memo); the renewer thread, owned by
// RedisIdempotency and stopped by its destructor.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/errors.h"
#include "stages/idempotency/key_lock_table.h"
#include "stages/idempotency/redis/redis_client.h"
#include "stages/idempotency/redis/redis_loop_client.h"
#include "stages/idempotency/store.h"

namespace stages {

struct RedisIdempotencySettings {
  std::string prefix = "idempotency:";
  std::chrono::milliseconds lease{5000};
  // Longest wait for a lock that another instance holds.
  std::chrono::milliseconds lockWait{30000};
  std::chrono::milliseconds firstBackoff{1};
  std::chrono::milliseconds maxBackoff{20};
  RedisPoolSettings pool;
  // Connections of each event loop's own client.
  std::size_t loopConnections = 2;
};

class RedisIdempotency {
 public:
  // locate gives the endpoint each loop's connection connects to, before every
  // (re)connect; by default endpoint itself.
  RedisIdempotency(RedisEndpoint endpoint, RedisIdempotencySettings settings = {}, RedisLocate locate = {});
  ~RedisIdempotency();
  RedisIdempotency(const RedisIdempotency&) = delete;
  RedisIdempotency& operator=(const RedisIdempotency&) = delete;

  http::Error get(std::string_view key, std::string& bytes, bool& found);
  // Stores bytes unless an answer is stored under key already: then lost is
  // true and earlier holds that one. A holder comes second only when its lock
  // lapsed while it ran (paused past its lease) and another instance ran the
  // request again and stored first; the answer stored first never changes.
  http::Error setFirst(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime,
                       std::string& earlier, bool& lost);
  // As setFirst, the earlier answer dropped.
  http::Error set(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime);
  http::Error lock(std::string_view key);
  http::Error unlock(std::string_view key);

  // The same, awaited: on an event loop the request parks while Redis answers.
  http::Task getAwait(std::string_view key, std::string& bytes, bool& found, const void* owner);
  http::Task setFirstAwait(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime,
                           std::string& earlier, bool& lost, const void* owner);
  http::Task lockAwait(std::string_view key, const void* owner);
  http::Task unlockAwait(std::string_view key, const void* owner);

  // What the renewer does each interval: extends the leases held longer than half their length.
  void renew();
  // Locks this process holds or has taken over from a look-up.
  std::size_t held();

 private:
  enum class Seen { kNothing, kAbsent, kAnswer };
  struct Held {
    const void* owner = nullptr;  // the request (key_owner.h)
    std::string token;          // empty: no lock in Redis (the answer was there)
    bool released = false;      // the store already released it
    bool localLock = false;     // the in-process key lock is held too
    Seen seen = Seen::kNothing;
    std::string answer;         // when seen is kAnswer
    std::chrono::steady_clock::time_point renewedAt;
    // Until then the lock is certainly still this token's (its lease, less a margin for
    // the clocks, counted from before the command that took or renewed it was sent).
    std::chrono::steady_clock::time_point validUntil;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using HeldMap = std::unordered_multimap<std::string, Held, Hash, std::equal_to<>>;
  struct Shard {
    std::mutex mutex;  // guards locks
    HeldMap locks;
  };
  struct Script;
  enum class Outcome { kAnswer, kLocked, kBusy };

  Shard& shardOf(std::string_view key) { return shards_[Hash{}(key) % shards_.size()]; }
  // The entry of key held by owner, under the shard's lock.
  static HeldMap::iterator mine(Shard& shard, std::string_view key, const void* owner);
  void insert(std::string_view key, Held held, const void* owner);
  using Clock = std::chrono::steady_clock;
  // Where a call's round trips go: this loop's client, or (null) the blocking pool in place.
  RedisLoopClient* here();
  // Every wait of a call that here() sent to the pool is in place, so its task is ready.
  static http::Error inPlace(http::Task task) { return task.take(); }
  http::Task command(RedisLoopClient* via, const RedisArgv& argv, RedisReply& reply);
  http::Task lookUpOrLock(RedisLoopClient* via, std::string_view key, const std::string& token, Outcome& outcome,
                          std::string& answer, Clock::time_point& validUntil);
  // Deletes the lock: directly while it is certainly ours, else by compare-and-delete.
  http::Task release(RedisLoopClient* via, const std::string& lockName, const std::string& token,
                     Clock::time_point validUntil);
  Clock::duration validity() const { return settings_.lease - settings_.lease / 5; }
  // argv: the script's keys, then its arguments.
  http::Task eval(RedisLoopClient* via, Script& script, RedisArgv keysAndArgs, int keys, RedisReply& reply);
  http::Task getVia(RedisLoopClient* via, std::string_view key, std::string& bytes, bool& found, const void* owner);
  http::Task setFirstVia(RedisLoopClient* via, std::string_view key, std::string_view bytes,
                         std::chrono::seconds lifetime, std::string& earlier, bool& lost, const void* owner);
  http::Task lockVia(RedisLoopClient* via, std::string_view key, const void* owner);
  http::Task unlockVia(RedisLoopClient* via, std::string_view key, const void* owner);
  std::string newToken();
  // The client's key as the hash tag of both names, so that in a cluster they share one slot.
  std::string answerKey(std::string_view key) const { return settings_.prefix + "{" + std::string(key) + "}:answer"; }
  std::string lockKey(std::string_view key) const { return settings_.prefix + "{" + std::string(key) + "}:lock"; }

  const RedisIdempotencySettings settings_;
  RedisPool pool_;
  const RedisLocate locate_;
  const std::uint64_t id_;  // tells this store apart in each loop thread's memo
  std::mutex clientsMutex_;  // guards clients_
  std::unordered_map<const http::Scheduler*, std::weak_ptr<RedisLoopClient>> clients_;
  KeyLockTable local_;
  std::array<Shard, 16> shards_;
  std::unique_ptr<Script> unlock_, renew_;
  std::string tokenPrefix_;  // random per process
  std::atomic<std::uint64_t> tokens_{0};

  std::mutex stopMutex_;  // guards stopping_
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread renewer_;
};

// The two faces the stage uses, over one shared RedisIdempotency.
class RedisAnswerStore final : public AnswerStorage {
 public:
  explicit RedisAnswerStore(std::shared_ptr<RedisIdempotency> redis) : redis_(std::move(redis)) {}
  bool remote() const override { return true; }
  http::Error get(std::string_view key, std::string& bytes, bool& found) override {
    return redis_->get(key, bytes, found);
  }
  http::Error set(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime) override {
    return redis_->set(key, bytes, lifetime);
  }
  http::Error setWrittenFirst(std::string_view key, std::size_t size, const std::function<void(char*)>& write,
                              std::chrono::seconds lifetime, std::string& earlier, bool& lost) override {
    std::string bytes(size, '\0');
    write(bytes.data());
    return redis_->setFirst(key, bytes, lifetime, earlier, lost);
  }
  http::Task readAwait(std::string_view key, const std::function<void(std::string_view)>& use, bool& found,
                       const void* owner) override;
  http::Task setWrittenFirstAwait(std::string_view key, std::size_t size, const std::function<void(char*)>& write,
                                  std::chrono::seconds lifetime, std::string& earlier, bool& lost,
                                  const void* owner) override;

 private:
  std::shared_ptr<RedisIdempotency> redis_;
};

class RedisKeyLocker final : public KeyLocker {
 public:
  explicit RedisKeyLocker(std::shared_ptr<RedisIdempotency> redis) : redis_(std::move(redis)) {}
  bool remote() const override { return true; }
  http::Error lock(std::string_view key) override { return redis_->lock(key); }
  http::Error unlock(std::string_view key) override { return redis_->unlock(key); }
  http::Task lockAwait(std::string_view key, const void* owner) override { return redis_->lockAwait(key, owner); }
  http::Task unlockAwait(std::string_view key, const void* owner) override {
    return redis_->unlockAwait(key, owner);
  }

 private:
  std::shared_ptr<RedisIdempotency> redis_;
};

}  // namespace stages
