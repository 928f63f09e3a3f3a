#include "stages/idempotency/idempotency.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <coroutine>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/request_parser.h"  // quoteBytes: the %q form of the key
#include "http/scheduler.h"
#include "http/thread_budget.h"
#include "stages/idempotency/answer.h"
#include "stages/idempotency/key_owner.h"
#include "stages/idempotency/key_wait.h"

namespace stages {
namespace {

void logLine(const std::string& line) {
  std::string text = "[IDEMPOTENCY] " + line + "\n";
  std::fputs(text.c_str(), stderr);
}

// Keeps the first count header lines, those the stages in front had set before
// `next`; the ones after them came from the rest of the chain.
void keepFirstHeaders(http::ResponseHeaders& headers, std::size_t count) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (std::size_t i = 0; i < count && i < headers.size(); ++i) kept.emplace_back(headers[i].name, headers[i].value);
  headers.clear();
  for (const auto& [name, value] : kept) headers.add(name, value);
}

// Releases the key on every way out of the stage, a panic included; a remote
// locker's release is awaited (release()), only a panic's runs in place.
class KeyGuard {
 public:
  KeyGuard(KeyLocker& locks, std::string_view key, const void* owner) : locks_(locks), key_(key), owner_(owner) {}
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;
  ~KeyGuard() {
    if (!held_) return;
    KeyOwner::Scope as(owner_);
    report(locks_.unlock(key_));
  }

  http::Task release() {
    held_ = false;
    if (!locks_.remote()) {
      report(locks_.unlock(key_));
      co_return http::Error{};
    }
    report(co_await locks_.unlockAwait(key_, owner_));
    co_return http::Error{};
  }

 private:
  // A failed unlock does not change the request's result; it is only reported.
  void report(const http::Error& e) const {
    if (!e) return;
    logLine("failed to unlock key " + http::quoteBytes(key_) + ": " + e.text());
  }

  KeyLocker& locks_;
  std::string_view key_;
  const void* owner_;
  bool held_ = true;
};

// Gives back the room reserved for the key's answer on every way out of the
// stage, unless the answer's store used it.
class RoomGuard {
 public:
  RoomGuard(AnswerStorage& store, std::string_view key) : store_(store), key_(key) {}
  RoomGuard(const RoomGuard&) = delete;
  RoomGuard& operator=(const RoomGuard&) = delete;
  ~RoomGuard() {
    if (held_) store_.unreserve(key_);
  }
  void used() { held_ = false; }

 private:
  AnswerStorage& store_;
  std::string_view key_;
  bool held_ = true;
};

class IdempotencyStage {
 public:
  IdempotencyStage(const IdempotencySettings& settings, std::shared_ptr<AnswerStorage> store,
                   std::shared_ptr<KeyLocker> locks)
      : settings_(settings), store_(std::move(store)), locks_(std::move(locks)) {}

  http::Task run(http::RequestContext& ctx) const {
    const auto& methods = settings_.passThroughMethods;
    if (std::find(methods.begin(), methods.end(), ctx.method()) != methods.end()) co_return co_await ctx.next();
    std::string_view key = ctx.header(settings_.keyHeader);
    if (key.empty()) co_return co_await ctx.next();
    if (key.size() != settings_.keyLength) {
      co_return http::wrapError("invalid idempotency key",
                                http::makeError("invalid length: " + std::to_string(key.size()) +
                                                " != " + std::to_string(settings_.keyLength)));
    }
    bool replayed = false;
    if (http::Error e = co_await replayStored(ctx, key, replayed)) {
      co_return http::wrapError("failed to write cached response at fastpath", e);
    }
    if (replayed) co_return http::Error{};
    if (http::Error e = co_await lockKey(ctx, key)) co_return e;
    KeyGuard guard(*locks_, key, &ctx);
    // A request with the same key may have finished while this one waited.
    if (http::Error e = co_await replayStored(ctx, key, replayed)) {
      co_return http::wrapError("failed to write cached response while locked", e);
    }
    if (replayed) co_return co_await guard.release();
    // Room for the answer is taken before the work: a full store refuses a new
    // key rather than run it and be unable to replay it.
    bool room = true;
    if (http::Error e = store_->reserve(key, room)) co_return http::wrapError("failed to reserve room", e);
    if (!room) {
      reportFull();
      ctx.set("Retry-After", http::kBusyRetryAfter);
      (void)co_await guard.release();
      co_return busy();
    }
    RoomGuard reserved(*store_, key);
    const std::size_t frontHeaders = ctx.responseHeaders().size();
    if (http::Error e = co_await ctx.next()) co_return e;
    // Not stored, so a retry runs the request again: an answer whose client
    // left (nobody received it; the retry is what keys are for), and a
    // streamed body, which is never held whole.
    if (ctx.clientGone() || ctx.bodyStream() != nullptr) co_return co_await guard.release();
    reserved.used();
    http::Error stored = co_await storeAnswer(ctx, key, frontHeaders);
    (void)co_await guard.release();
    co_return stored;
  }

 private:
  static http::Error busy() { return http::httpError(http::kBusyStatus); }

  // At most one line a minute, however many requests the full store refuses.
  void reportFull() const {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = lastFullReport_.load(std::memory_order_relaxed);
    if (last != kNeverReported && now - last < 60) return;
    if (!lastFullReport_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    logLine("the answer store is full: requests with new keys get 503 until stored answers expire; "
            "to keep more, raise IDEMPOTENCY_STORE_MB (whole MiB, default 256)");
  }

  // A key another request holds is waited for without a thread in the
  // process; a remote locker's wait is awaited too.
  http::Task lockKey(http::RequestContext& ctx, std::string_view key) const {
    if (locks_->tryLock(key)) co_return http::Error{};
    if (!locks_->remote() && http::Scheduler::current() != nullptr) {
      KeyWait wait(*locks_, key);
      co_await wait;
      co_return http::Error{};
    }
    if (!locks_->remote()) {
      if (http::Error e = locks_->lock(key)) co_return http::wrapError("failed to lock", e);
      co_return http::Error{};
    }
    if (http::Error e = co_await locks_->lockAwait(key, &ctx)) co_return http::wrapError("failed to lock", e);
    co_return http::Error{};
  }

  http::Task replayStored(http::RequestContext& ctx, std::string_view key, bool& replayed) const {
    replayed = false;
    // One reference captured, so the callback needs no allocation of its own.
    struct Replay {
      http::RequestContext& ctx;
      http::Error failed;
    } replay{ctx, {}};
    bool found = false;
    // Decoded and replayed from the store's own bytes, without a copy of them.
    const std::function<void(std::string_view)> use = [&replay](std::string_view bytes) {
      StoredAnswer answer;
      replay.failed = decodeAnswer(bytes, answer);
      if (!replay.failed) replayAnswer(answer, replay.ctx);
    };
    if (http::Error e = co_await store_->readAwait(key, use, found, &ctx))
      co_return http::wrapError("failed to read response", e);
    if (!found) co_return http::Error{};
    if (replay.failed) co_return http::wrapError("failed to unmarshal response", replay.failed);
    replayed = true;
    co_return http::Error{};
  }

  http::Task storeAnswer(http::RequestContext& ctx, std::string_view key, std::size_t frontHeaders) const {
    std::size_t size = 0;
    if (http::Error e = encodedSizeOf(ctx, size)) {
      store_->unreserve(key);
      co_return http::wrapError("failed to marshal response", e);
    }
    // Encoded straight into the store's space; one reference captured, so the
    // callback needs no allocation of its own.
    const std::function<void(char*)> write = [&ctx](char* out) { writeAnswerOf(ctx, out); };
    std::string earlier;
    bool lost = false;
    if (http::Error e = co_await store_->setWrittenFirstAwait(key, size, write, settings_.lifetime, earlier, lost, &ctx)) {
      store_->unreserve(key);  // a store that failed before taking the room
      // The work is done and a retry runs it again: the answer and the log say so.
      std::string ran = "the request was carried out (status " + std::to_string(ctx.status() == 0 ? 200 : ctx.status()) +
                        ") but its answer was not stored";
      logLine("key " + http::quoteBytes(key) + ": " + ran + ": " + e.text());
      co_return http::wrapError("failed to save response", http::wrapError(ran, e));
    }
    if (lost) co_return answerAsStoredFirst(ctx, key, earlier, frontHeaders);
    co_return http::Error{};
  }

  // This holder's lock lapsed while the rest of the chain ran (a pause past its
  // lease), another instance ran the request again and stored first: the stored
  // answer never changes, so this client gets it too, as a replay.
  http::Error answerAsStoredFirst(http::RequestContext& ctx, std::string_view key, std::string_view bytes,
                                  std::size_t frontHeaders) const {
    StoredAnswer answer;
    if (http::Error e = decodeAnswer(bytes, answer)) {
      return http::wrapError("failed to save response", http::wrapError("failed to unmarshal response", e));
    }
    keepFirstHeaders(ctx.responseHeaders(), frontHeaders);
    ctx.body().clear();
    replayAnswer(answer, ctx);
    logLine("key " + http::quoteBytes(key) +
            " ran twice: its lock lapsed while it ran; answered with the answer stored first");
    return {};
  }

  static constexpr std::int64_t kNeverReported = INT64_MIN;
  const IdempotencySettings settings_;
  std::shared_ptr<AnswerStorage> store_;
  std::shared_ptr<KeyLocker> locks_;
  // When the last full-store line was written (steady seconds); shared by the
  // loops, one atomic, no lock.
  mutable std::atomic<std::int64_t> lastFullReport_{kNeverReported};
};

}  // namespace

http::RequestHandler idempotency(const IdempotencySettings& settings,
                                 std::shared_ptr<AnswerStorage> store,
                                 std::shared_ptr<KeyLocker> locks) {
  auto stage =
      std::make_shared<const IdempotencyStage>(settings, std::move(store), std::move(locks));
  return [stage](http::RequestContext& ctx) { return stage->run(ctx); };
}

http::RequestHandler idempotency(const IdempotencySettings& settings) {
  return idempotency(settings, std::make_shared<AnswerStore>(),
                     std::make_shared<KeyLockTable>());
}

}  // namespace stages
