#include "stages/idempotency/redis_store.h"

#include "stages/idempotency/key_owner.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "http/hex.h"
#include "http/threads.h"
#include "stages/request_id.h"

namespace stages {
namespace {

// KEYS: lock. ARGV: token.
constexpr std::string_view kUnlock =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end\n"
    "return 0\n";
// KEYS: lock. ARGV: token, lease ms.
constexpr std::string_view kRenew =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end\n"
    "return 0\n";

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!systemRandom(raw)) {
    // No system source: the library's, still distinct per process.
    std::random_device source;
    for (unsigned char& c : raw) c = static_cast<unsigned char>(source());
  }
  std::string out;
  for (unsigned char c : raw) http::appendHexByte(out, c);
  return out;
}

}  // namespace

// A script run by its digest; the digest is loaded at first use and again
// when the server has forgotten it (a restart empties its script cache).
struct RedisIdempotency::Script {
  explicit Script(std::string_view body) : body(body) {}
  const std::string_view body;
  std::mutex mutex;  // guards sha
  std::string sha;
};

RedisIdempotency::RedisIdempotency(RedisEndpoint endpoint, RedisIdempotencySettings settings)
    : settings_(std::move(settings)),
      pool_(std::move(endpoint), settings_.pool),
      unlock_(std::make_unique<Script>(kUnlock)),
      renew_(std::make_unique<Script>(kRenew)),
      tokenPrefix_(randomHex(12)) {
  // Without the renewer a lease runs out while its request is still running:
  // said once, and serving goes on.
  http::Error failed = http::spawnJoinable("redis-renewer", [this] {
    std::unique_lock lock(stopMutex_);
    while (!stopped_.wait_for(lock, settings_.lease / 4, [this] { return stopping_; })) {
      lock.unlock();
      renew();
      lock.lock();
    }
  }, renewer_);
  if (failed) std::fputs(("idempotency: leases are not renewed: " + failed.text() + "\n").c_str(), stderr);
}

RedisIdempotency::~RedisIdempotency() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

std::string RedisIdempotency::newToken() {
  return tokenPrefix_ + "-" + std::to_string(tokens_.fetch_add(1, std::memory_order_relaxed));
}

RedisIdempotency::HeldMap::iterator RedisIdempotency::mine(Shard& shard, std::string_view key) {
  auto [it, end] = shard.locks.equal_range(key);
  const void* me = KeyOwner::current();
  for (; it != end; ++it) {
    if (it->second.owner == me) return it;
  }
  return shard.locks.end();
}

void RedisIdempotency::insert(std::string_view key, Held held) {
  held.owner = KeyOwner::current();
  held.renewedAt = std::chrono::steady_clock::now();
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mutex);
  shard.locks.emplace(std::string(key), std::move(held));
}

http::Error RedisIdempotency::eval(Script& script, std::initializer_list<std::string_view> keysAndArgs, int keys,
                                   RedisReply& reply) {
  std::string sha;
  {
    std::lock_guard lock(script.mutex);
    sha = script.sha;
  }
  std::string count = std::to_string(keys);
  RedisArgv argv{"EVALSHA", sha, count};
  argv.insert(argv.end(), keysAndArgs.begin(), keysAndArgs.end());
  if (!sha.empty()) {
    http::Error e = pool_.command(argv, reply);
    if (!e || e.text().find("NOSCRIPT") == std::string::npos) return e;
  }
  // Unknown here or to the server: run it by its text, which also caches it there.
  RedisReply loaded;
  if (http::Error e = pool_.command({"SCRIPT", "LOAD", script.body}, loaded)) return e;
  {
    std::lock_guard lock(script.mutex);
    script.sha = loaded.text;
  }
  argv[1] = loaded.text;
  return pool_.command(argv, reply);
}

http::Error RedisIdempotency::lookUpOrLock(std::string_view key, const std::string& token, Outcome& outcome,
                                           std::string& answer, Clock::time_point& validUntil) {
  std::string lease = std::to_string(settings_.lease.count());
  std::string answerName = answerKey(key), lockName = lockKey(key);
  // One round trip. The lock first, then the look-up: an answer is stored before its
  // holder's lock goes, so a lock found free means any answer is already there.
  const RedisArgv commands[] = {{"SET", lockName, token, "NX", "PX", lease}, {"GET", answerName}};
  std::vector<RedisReply> replies;
  auto sentAt = Clock::now();
  if (http::Error e = pool_.pipeline(commands, replies)) return e;
  if (replies.size() != 2) return http::makeError("redis: unexpected reply to the look-up");
  bool locked = replies[0].kind == RedisReply::Kind::kStatus;
  bool hasAnswer = replies[1].kind == RedisReply::Kind::kString;
  if (hasAnswer) answer = std::move(replies[1].text);
  outcome = hasAnswer ? Outcome::kAnswer : locked ? Outcome::kLocked : Outcome::kBusy;
  if (locked) validUntil = sentAt + validity();
  // A lock taken beside a stored answer is not needed for the replay.
  if (hasAnswer && locked) {
    (void)release(lockName, token, validUntil);
    validUntil = {};
  }
  return {};
}

http::Error RedisIdempotency::release(const std::string& lockName, const std::string& token,
                                      Clock::time_point validUntil) {
  RedisReply reply;
  // Within its validity the lock is certainly still this token's: a plain delete. Later,
  // another may hold it, so only the compare-and-delete script.
  if (Clock::now() < validUntil) return pool_.command({"DEL", lockName}, reply);
  return eval(*unlock_, {lockName, token}, 1, reply);
}

http::Error RedisIdempotency::get(std::string_view key, std::string& bytes, bool& found) {
  found = false;
  if (key.empty()) return {};
  bool holding = false;
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key);
    if (it != shard.locks.end()) {
      holding = true;
      if (it->second.seen != Seen::kNothing) {
        // What the lock's own round trip saw; this thread holds the key, so it still holds.
        found = it->second.seen == Seen::kAnswer;
        if (found) bytes = std::move(it->second.answer);
        it->second.seen = Seen::kNothing;
        return {};
      }
    }
  }
  if (holding) {
    RedisReply reply;
    if (http::Error e = pool_.command({"GET", answerKey(key)}, reply)) return e;
    found = reply.kind == RedisReply::Kind::kString;
    if (found) bytes = std::move(reply.text);
    return {};
  }
  std::string token = newToken();
  Outcome outcome = Outcome::kBusy;
  Clock::time_point validUntil;
  if (http::Error e = lookUpOrLock(key, token, outcome, bytes, validUntil)) return e;
  found = outcome == Outcome::kAnswer;
  // A miss with the lock free took the lock, for this caller's lock() to take over.
  if (outcome == Outcome::kLocked) {
    Held held;
    held.token = std::move(token);
    held.seen = Seen::kAbsent;
    held.validUntil = validUntil;
    insert(key, std::move(held));
  }
  return {};
}

http::Error RedisIdempotency::set(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime) {
  std::string earlier;
  bool lost = false;
  return setFirst(key, bytes, lifetime, earlier, lost);
}

http::Error RedisIdempotency::setFirst(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime,
                                       std::string& earlier, bool& lost) {
  lost = false;
  if (key.empty() || bytes.empty()) return {};
  std::string seconds = std::to_string(lifetime.count());
  std::string token;
  Clock::time_point validUntil;
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key);
    if (it != shard.locks.end() && !it->second.released) {
      token = it->second.token;
      validUntil = it->second.validUntil;
    }
  }
  std::string answerName = answerKey(key);
  // NX: a holder whose lease ran out meanwhile must not replace the answer stored
  // first; GET hands that one back in the same command.
  const RedisArgv store = {"SET", answerName, bytes, "EX", seconds, "NX", "GET"};
  std::vector<RedisReply> replies;
  if (token.empty() || Clock::now() >= validUntil) {
    if (http::Error e = pool_.pipeline(std::span<const RedisArgv>(&store, 1), replies)) return e;
  } else {
    // Stored and released in one round trip, in this order (Redis runs a connection's
    // commands in order); unlock() then has nothing left to send.
    std::string lockName = lockKey(key);
    const RedisArgv commands[] = {store, {"DEL", lockName}};
    if (http::Error e = pool_.pipeline(commands, replies)) return e;
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key);
    if (it != shard.locks.end()) it->second.released = true;
  }
  lost = replies.front().kind == RedisReply::Kind::kString;
  if (lost) earlier = std::move(replies.front().text);
  return {};
}

http::Error RedisIdempotency::lock(std::string_view key) {
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    if (mine(shard, key) != shard.locks.end()) return {};  // taken by the look-up
  }
  // Waiters of this process queue here; only the first of them asks Redis.
  if (http::Error e = local_.lock(key)) return e;
  auto deadline = std::chrono::steady_clock::now() + settings_.lockWait;
  std::chrono::milliseconds backoff = settings_.firstBackoff;
  for (;;) {
    std::string token = newToken();
    std::string answer;
    Outcome outcome = Outcome::kBusy;
    Clock::time_point validUntil;
    if (http::Error e = lookUpOrLock(key, token, outcome, answer, validUntil)) {
      (void)local_.unlock(key);
      return e;
    }
    if (outcome != Outcome::kBusy) {
      Held held;
      held.localLock = true;
      if (outcome == Outcome::kLocked) {
        held.token = std::move(token);
        held.seen = Seen::kAbsent;
        held.validUntil = validUntil;
      } else {
        // The first request finished meanwhile: no lock needed to replay its answer.
        held.seen = Seen::kAnswer;
        held.answer = std::move(answer);
      }
      insert(key, std::move(held));
      return {};
    }
    if (std::chrono::steady_clock::now() + backoff > deadline) {
      (void)local_.unlock(key);
      return http::makeError("the key stayed locked by another instance for " +
                             std::to_string(settings_.lockWait.count()) + " ms");
    }
    http::sleepFor(backoff);
    backoff = std::min(backoff * 2, settings_.maxBackoff);
  }
}

http::Error RedisIdempotency::unlock(std::string_view key) {
  Held held;
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key);
    if (it == shard.locks.end()) return http::makeError("key is not locked");
    held = std::move(it->second);
    shard.locks.erase(it);
  }
  http::Error result;
  if (!held.token.empty() && !held.released) result = release(lockKey(key), held.token, held.validUntil);
  if (held.localLock) (void)local_.unlock(key);
  return result;
}

void RedisIdempotency::renew() {
  auto now = Clock::now();
  std::vector<std::pair<std::string, std::string>> due;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto& [key, held] : shard.locks) {
      if (held.token.empty() || held.released || now - held.renewedAt < settings_.lease / 2) continue;
      due.emplace_back(key, held.token);
    }
  }
  std::string lease = std::to_string(settings_.lease.count());
  for (auto& [key, token] : due) {
    RedisReply reply;
    auto sentAt = Clock::now();
    // A failed renewal is tried again next interval; the lease covers the gap.
    if (eval(*renew_, {lockKey(key), token, lease}, 1, reply) || reply.integer != 1) continue;
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto [it, end] = shard.locks.equal_range(key);
    for (; it != end; ++it) {
      if (it->second.token == token) {
        it->second.renewedAt = now;
        it->second.validUntil = sentAt + validity();
      }
    }
  }
}

std::size_t RedisIdempotency::held() {
  std::size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.locks.size();
  }
  return n;
}

}  // namespace stages
