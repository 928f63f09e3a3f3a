#include "stages/idempotency/redis_store.h"

#include <sys/random.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "http/threads.h"

namespace stages {
namespace {

// KEYS: answer, lock. ARGV: token, lease ms. {1, answer} | {2} locked | {0} held elsewhere.
constexpr std::string_view kLookUpOrLock =
    "local a = redis.call('GET', KEYS[1])\n"
    "if a then return {1, a} end\n"
    "if redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then return {2} end\n"
    "return {0}\n";
// KEYS: answer, lock. ARGV: bytes, lifetime s, token.
constexpr std::string_view kSaveAndUnlock =
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])\n"
    "if redis.call('GET', KEYS[2]) == ARGV[3] then redis.call('DEL', KEYS[2]) end\n"
    "return 1\n";
// KEYS: lock. ARGV: token.
constexpr std::string_view kUnlock =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end\n"
    "return 0\n";
// KEYS: lock. ARGV: token, lease ms.
constexpr std::string_view kRenew =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end\n"
    "return 0\n";

std::string randomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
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
      lookUpOrLock_(std::make_unique<Script>(kLookUpOrLock)),
      saveAndUnlock_(std::make_unique<Script>(kSaveAndUnlock)),
      unlock_(std::make_unique<Script>(kUnlock)),
      renew_(std::make_unique<Script>(kRenew)),
      tokenPrefix_(randomHex(12)) {
  renewer_ = http::spawnJoinable("redis-renewer", [this] {
    std::unique_lock lock(stopMutex_);
    while (!stopped_.wait_for(lock, settings_.lease / 4, [this] { return stopping_; })) {
      lock.unlock();
      renew();
      lock.lock();
    }
  });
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
  std::thread::id me = std::this_thread::get_id();
  for (; it != end; ++it) {
    if (it->second.owner == me) return it;
  }
  return shard.locks.end();
}

void RedisIdempotency::insert(std::string_view key, Held held) {
  held.owner = std::this_thread::get_id();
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
                                           std::string& answer) {
  std::string lease = std::to_string(settings_.lease.count());
  RedisReply reply;
  if (http::Error e = eval(*lookUpOrLock_, {answerKey(key), lockKey(key), token, lease}, 2, reply)) return e;
  if (reply.kind != RedisReply::Kind::kArray || reply.elements.empty()) {
    return http::makeError("redis: unexpected reply to the look-up");
  }
  long long code = reply.elements[0].integer;
  if (code == 1 && reply.elements.size() == 2) {
    outcome = Outcome::kAnswer;
    answer = std::move(reply.elements[1].text);
  } else {
    outcome = code == 2 ? Outcome::kLocked : Outcome::kBusy;
  }
  return {};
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
  if (http::Error e = lookUpOrLock(key, token, outcome, bytes)) return e;
  found = outcome == Outcome::kAnswer;
  // A miss with the lock free took the lock, for this caller's lock() to take over.
  if (outcome == Outcome::kLocked) {
    Held held;
    held.token = std::move(token);
    held.seen = Seen::kAbsent;
    insert(key, std::move(held));
  }
  return {};
}

http::Error RedisIdempotency::set(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime) {
  if (key.empty() || bytes.empty()) return {};
  std::string seconds = std::to_string(lifetime.count());
  std::string token;
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key);
    if (it != shard.locks.end() && !it->second.released) token = it->second.token;
  }
  RedisReply reply;
  if (token.empty()) return pool_.command({"SET", answerKey(key), bytes, "EX", seconds}, reply);
  // Stored and released in one round trip; unlock() then has nothing left to send.
  if (http::Error e = eval(*saveAndUnlock_, {answerKey(key), lockKey(key), bytes, seconds, token}, 2, reply)) return e;
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mutex);
  auto it = mine(shard, key);
  if (it != shard.locks.end()) it->second.released = true;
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
    if (http::Error e = lookUpOrLock(key, token, outcome, answer)) {
      (void)local_.unlock(key);
      return e;
    }
    if (outcome != Outcome::kBusy) {
      Held held;
      held.localLock = true;
      if (outcome == Outcome::kLocked) {
        held.token = std::move(token);
        held.seen = Seen::kAbsent;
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
  if (!held.token.empty() && !held.released) {
    RedisReply reply;
    result = eval(*unlock_, {lockKey(key), held.token}, 1, reply);
  }
  if (held.localLock) (void)local_.unlock(key);
  return result;
}

void RedisIdempotency::renew() {
  auto now = std::chrono::steady_clock::now();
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
    // A failed renewal is tried again next interval; the lease covers the gap.
    if (eval(*renew_, {lockKey(key), token, lease}, 1, reply)) continue;
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto [it, end] = shard.locks.equal_range(key);
    for (; it != end; ++it) {
      if (it->second.token == token) it->second.renewedAt = now;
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
