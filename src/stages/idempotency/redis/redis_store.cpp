#include "stages/idempotency/redis/redis_store.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "http/hex.h"
#include "http/scheduler.h"
#include "http/threads.h"
#include "stages/idempotency/key_owner.h"
#include "stages/idempotency/key_wait.h"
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

// Tells RedisIdempotency objects apart in the loop threads' memos (an address may be reused).
std::atomic<std::uint64_t> gStores{0};

}  // namespace

// A script run by its digest; the digest is loaded at first use and again
// when the server has forgotten it (a restart empties its script cache).
struct RedisIdempotency::Script {
  explicit Script(std::string_view body) : body(body) {}
  const std::string_view body;
  std::mutex mutex;  // guards sha
  std::string sha;
};

RedisIdempotency::RedisIdempotency(RedisEndpoint endpoint, RedisIdempotencySettings settings, RedisLocate locate)
    : settings_(std::move(settings)),
      pool_(endpoint, settings_.pool),
      locate_(locate ? std::move(locate) : fixedEndpoint(endpoint)),
      id_(gStores.fetch_add(1, std::memory_order_relaxed) + 1),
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

RedisLoopClient* RedisIdempotency::here() {
  http::Scheduler* loop = http::Scheduler::current();
  if (loop == nullptr) return nullptr;
  // A loop thread runs one loop for its life, and the loop keeps its client
  // as long as it lives: the memo stays true while both match.
  struct Memo {
    std::uint64_t store = 0;
    const http::Scheduler* loop = nullptr;
    RedisLoopClient* client = nullptr;
  };
  thread_local Memo memo;
  if (memo.store == id_ && memo.loop == loop) return memo.client;
  std::lock_guard lock(clientsMutex_);
  std::weak_ptr<RedisLoopClient>& slot = clients_[loop];
  std::shared_ptr<RedisLoopClient> client = slot.lock();
  if (!client) {
    client = std::make_shared<RedisLoopClient>(*loop, locate_, settings_.pool, settings_.loopConnections);
    slot = client;
    loop->keep(client);
  }
  memo = Memo{id_, loop, client.get()};
  return client.get();
}

std::string RedisIdempotency::newToken() {
  return tokenPrefix_ + "-" + std::to_string(tokens_.fetch_add(1, std::memory_order_relaxed));
}

RedisIdempotency::HeldMap::iterator RedisIdempotency::mine(Shard& shard, std::string_view key, const void* owner) {
  auto [it, end] = shard.locks.equal_range(key);
  for (; it != end; ++it) {
    if (it->second.owner == owner) return it;
  }
  return shard.locks.end();
}

void RedisIdempotency::insert(std::string_view key, Held held, const void* owner) {
  held.owner = owner;
  held.renewedAt = std::chrono::steady_clock::now();
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mutex);
  shard.locks.emplace(std::string(key), std::move(held));
}

http::Task RedisIdempotency::command(RedisLoopClient* via, const RedisArgv& argv, RedisReply& reply) {
  std::vector<RedisReply> replies;
  RedisLoopClient::Call call(via, pool_, std::span<const RedisArgv>(&argv, 1), replies);
  http::Error e = co_await call;
  if (!e) reply = std::move(replies.front());
  co_return e;
}

http::Task RedisIdempotency::eval(RedisLoopClient* via, Script& script, RedisArgv keysAndArgs, int keys,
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
    http::Error e = co_await command(via, argv, reply);
    if (!e || e.text().find("NOSCRIPT") == std::string::npos) co_return e;
  }
  // Unknown here or to the server: run it by its text, which also caches it there.
  RedisReply loaded;
  const RedisArgv load{"SCRIPT", "LOAD", script.body};
  if (http::Error e = co_await command(via, load, loaded)) co_return e;
  {
    std::lock_guard lock(script.mutex);
    script.sha = loaded.text;
  }
  argv[1] = loaded.text;
  co_return co_await command(via, argv, reply);
}

http::Task RedisIdempotency::lookUpOrLock(RedisLoopClient* via, std::string_view key, const std::string& token,
                                          Outcome& outcome, std::string& answer, Clock::time_point& validUntil) {
  std::string lease = std::to_string(settings_.lease.count());
  std::string answerName = answerKey(key), lockName = lockKey(key);
  // One round trip. The lock first, then the look-up: an answer is stored before its
  // holder's lock goes, so a lock found free means any answer is already there.
  const RedisArgv commands[] = {{"SET", lockName, token, "NX", "PX", lease}, {"GET", answerName}};
  std::vector<RedisReply> replies;
  auto sentAt = Clock::now();
  RedisLoopClient::Call call(via, pool_, commands, replies);
  if (http::Error e = co_await call) co_return e;
  if (replies.size() != 2) co_return http::makeError("redis: unexpected reply to the look-up");
  bool locked = replies[0].kind == RedisReply::Kind::kStatus;
  bool hasAnswer = replies[1].kind == RedisReply::Kind::kString;
  if (hasAnswer) answer = std::move(replies[1].text);
  outcome = hasAnswer ? Outcome::kAnswer : locked ? Outcome::kLocked : Outcome::kBusy;
  if (locked) validUntil = sentAt + validity();
  // A lock taken beside a stored answer is not needed for the replay.
  if (hasAnswer && locked) {
    (void)co_await release(via, lockName, token, validUntil);
    validUntil = {};
  }
  co_return http::Error{};
}

http::Task RedisIdempotency::release(RedisLoopClient* via, const std::string& lockName, const std::string& token,
                                     Clock::time_point validUntil) {
  RedisReply reply;
  // Within its validity the lock is certainly still this token's: a plain delete. Later,
  // another may hold it, so only the compare-and-delete script.
  if (Clock::now() < validUntil) {
    const RedisArgv del{"DEL", lockName};
    co_return co_await command(via, del, reply);
  }
  RedisArgv keysAndArgs{lockName, token};
  co_return co_await eval(via, *unlock_, std::move(keysAndArgs), 1, reply);
}

http::Error RedisIdempotency::get(std::string_view key, std::string& bytes, bool& found) {
  return inPlace(getVia(nullptr, key, bytes, found, KeyOwner::current()));
}

http::Task RedisIdempotency::getAwait(std::string_view key, std::string& bytes, bool& found, const void* owner) {
  return getVia(here(), key, bytes, found, owner);
}

http::Task RedisIdempotency::getVia(RedisLoopClient* via, std::string_view key, std::string& bytes, bool& found,
                                    const void* owner) {
  found = false;
  if (key.empty()) co_return http::Error{};
  bool holding = false;
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key, owner);
    if (it != shard.locks.end()) {
      holding = true;
      if (it->second.seen != Seen::kNothing) {
        // What the lock's own round trip saw; this request holds the key, so it still holds.
        found = it->second.seen == Seen::kAnswer;
        if (found) bytes = std::move(it->second.answer);
        it->second.seen = Seen::kNothing;
        co_return http::Error{};
      }
    }
  }
  if (holding) {
    RedisReply reply;
    const std::string name = answerKey(key);
    const RedisArgv get{"GET", name};
    if (http::Error e = co_await command(via, get, reply)) co_return e;
    found = reply.kind == RedisReply::Kind::kString;
    if (found) bytes = std::move(reply.text);
    co_return http::Error{};
  }
  std::string token = newToken();
  Outcome outcome = Outcome::kBusy;
  Clock::time_point validUntil;
  if (http::Error e = co_await lookUpOrLock(via, key, token, outcome, bytes, validUntil)) co_return e;
  found = outcome == Outcome::kAnswer;
  // A miss with the lock free took the lock, for this caller's lock() to take over.
  if (outcome == Outcome::kLocked) {
    Held held;
    held.token = std::move(token);
    held.seen = Seen::kAbsent;
    held.validUntil = validUntil;
    insert(key, std::move(held), owner);
  }
  co_return http::Error{};
}

http::Error RedisIdempotency::set(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime) {
  std::string earlier;
  bool lost = false;
  return setFirst(key, bytes, lifetime, earlier, lost);
}

http::Error RedisIdempotency::setFirst(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime,
                                       std::string& earlier, bool& lost) {
  return inPlace(setFirstVia(nullptr, key, bytes, lifetime, earlier, lost, KeyOwner::current()));
}

http::Task RedisIdempotency::setFirstAwait(std::string_view key, std::string_view bytes, std::chrono::seconds lifetime,
                                           std::string& earlier, bool& lost, const void* owner) {
  return setFirstVia(here(), key, bytes, lifetime, earlier, lost, owner);
}

http::Task RedisIdempotency::setFirstVia(RedisLoopClient* via, std::string_view key, std::string_view bytes,
                                         std::chrono::seconds lifetime, std::string& earlier, bool& lost,
                                         const void* owner) {
  lost = false;
  if (key.empty() || bytes.empty()) co_return http::Error{};
  std::string seconds = std::to_string(lifetime.count());
  std::string token;
  Clock::time_point validUntil;
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key, owner);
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
    RedisLoopClient::Call call(via, pool_, std::span<const RedisArgv>(&store, 1), replies);
    if (http::Error e = co_await call) co_return e;
  } else {
    // Stored and released in one round trip, in this order (Redis runs a connection's
    // commands in order); unlock() then has nothing left to send.
    std::string lockName = lockKey(key);
    const RedisArgv commands[] = {store, {"DEL", lockName}};
    RedisLoopClient::Call call(via, pool_, commands, replies);
    if (http::Error e = co_await call) co_return e;
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key, owner);
    if (it != shard.locks.end()) it->second.released = true;
  }
  lost = replies.front().kind == RedisReply::Kind::kString;
  if (lost) earlier = std::move(replies.front().text);
  co_return http::Error{};
}

http::Error RedisIdempotency::lock(std::string_view key) {
  return inPlace(lockVia(nullptr, key, KeyOwner::current()));
}

http::Task RedisIdempotency::lockAwait(std::string_view key, const void* owner) {
  return lockVia(here(), key, owner);
}

http::Task RedisIdempotency::lockVia(RedisLoopClient* via, std::string_view key, const void* owner) {
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    if (mine(shard, key, owner) != shard.locks.end()) co_return http::Error{};  // taken by the look-up
  }
  // Waiters of this process queue here; only the first of them asks Redis.
  if (via != nullptr) {
    KeyWait wait(local_, key);
    co_await wait;
  } else if (http::Error e = local_.lock(key)) {
    co_return e;
  }
  auto deadline = std::chrono::steady_clock::now() + settings_.lockWait;
  std::chrono::milliseconds backoff = settings_.firstBackoff;
  for (;;) {
    std::string token = newToken();
    std::string answer;
    Outcome outcome = Outcome::kBusy;
    Clock::time_point validUntil;
    if (http::Error e = co_await lookUpOrLock(via, key, token, outcome, answer, validUntil)) {
      (void)local_.unlock(key);
      co_return e;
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
      insert(key, std::move(held), owner);
      co_return http::Error{};
    }
    if (std::chrono::steady_clock::now() + backoff > deadline) {
      (void)local_.unlock(key);
      co_return http::makeError("the key stayed locked by another instance for " +
                                std::to_string(settings_.lockWait.count()) + " ms");
    }
    if (via != nullptr) {
      http::Delay pause(backoff);
      co_await pause;
    } else {
      http::sleepFor(backoff);
    }
    backoff = std::min(backoff * 2, settings_.maxBackoff);
  }
}

http::Error RedisIdempotency::unlock(std::string_view key) {
  return inPlace(unlockVia(nullptr, key, KeyOwner::current()));
}

http::Task RedisIdempotency::unlockAwait(std::string_view key, const void* owner) {
  return unlockVia(here(), key, owner);
}

http::Task RedisIdempotency::unlockVia(RedisLoopClient* via, std::string_view key, const void* owner) {
  Held held;
  {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mutex);
    auto it = mine(shard, key, owner);
    if (it == shard.locks.end()) co_return http::makeError("key is not locked");
    held = std::move(it->second);
    shard.locks.erase(it);
  }
  http::Error result;
  if (!held.token.empty() && !held.released) {
    const std::string lockName = lockKey(key);
    result = co_await release(via, lockName, held.token, held.validUntil);
  }
  if (held.localLock) (void)local_.unlock(key);
  co_return result;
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
    if (inPlace(eval(nullptr, *renew_, RedisArgv{lockKey(key), token, lease}, 1, reply)) || reply.integer != 1) {
      continue;
    }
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

http::Task RedisAnswerStore::readAwait(std::string_view key, const std::function<void(std::string_view)>& use,
                                       bool& found, const void* owner) {
  std::string bytes;
  http::Error e = co_await redis_->getAwait(key, bytes, found, owner);
  if (!e && found) use(bytes);
  co_return e;
}

http::Task RedisAnswerStore::setWrittenFirstAwait(std::string_view key, std::size_t size,
                                                  const std::function<void(char*)>& write,
                                                  std::chrono::seconds lifetime, std::string& earlier, bool& lost,
                                                  const void* owner) {
  std::string bytes(size, '\0');
  write(bytes.data());
  co_return co_await redis_->setFirstAwait(key, bytes, lifetime, earlier, lost, owner);
}

}  // namespace stages
