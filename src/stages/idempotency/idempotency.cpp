#include "stages/idempotency/idempotency.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "http/request_parser.h"  // quoteBytes: the %q form of the key
#include "http/thread_budget.h"
#include "stages/idempotency/answer.h"

namespace stages {
namespace {

// Releases the key on every way out of the stage, a panic included.
class KeyGuard {
 public:
  KeyGuard(KeyLocker& locks, std::string_view key) : locks_(locks), key_(key) {}
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;
  ~KeyGuard() {
    // A failed unlock does not change the request's result; it is only reported.
    if (http::Error e = locks_.unlock(key_)) {
      std::string line =
          "[IDEMPOTENCY] failed to unlock key " + http::quoteBytes(key_) + ": " + e.text() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }

 private:
  KeyLocker& locks_;
  std::string_view key_;
};

class IdempotencyStage {
 public:
  IdempotencyStage(const IdempotencySettings& settings, std::shared_ptr<AnswerStorage> store,
                   std::shared_ptr<KeyLocker> locks)
      : settings_(settings), store_(std::move(store)), locks_(std::move(locks)) {}

  http::Error run(http::RequestContext& ctx) const {
    const auto& methods = settings_.passThroughMethods;
    if (std::find(methods.begin(), methods.end(), ctx.method()) != methods.end()) return ctx.next();
    std::string_view key = ctx.header(settings_.keyHeader);
    if (key.empty()) return ctx.next();
    if (key.size() != settings_.keyLength) {
      return http::wrapError("invalid idempotency key",
                             http::makeError("invalid length: " + std::to_string(key.size()) +
                                             " != " + std::to_string(settings_.keyLength)));
    }
    bool replayed = false;
    if (http::Error e = replayStored(ctx, key, replayed)) {
      return http::wrapError("failed to write cached response at fastpath", e);
    }
    if (replayed) return {};
    if (http::Error e = lockKey(ctx, key)) return e;
    KeyGuard guard(*locks_, key);
    // A request with the same key may have finished while this one waited.
    if (http::Error e = replayStored(ctx, key, replayed)) {
      return http::wrapError("failed to write cached response while locked", e);
    }
    if (replayed) return {};
    if (http::Error e = ctx.next()) return e;
    return storeAnswer(ctx, key);
  }

 private:
  // Waiting for a key that another request holds keeps this worker: it takes
  // a blocking slot for the wait, or is answered 503 when none is free.
  http::Error lockKey(http::RequestContext& ctx, std::string_view key) const {
    if (locks_->tryLock(key)) return {};
    http::BlockingSlot slot;
    if (!slot) {
      ctx.set("Retry-After", http::kBusyRetryAfter);
      return http::httpError(http::kBusyStatus);
    }
    if (http::Error e = locks_->lock(key)) return http::wrapError("failed to lock", e);
    return {};
  }

  http::Error replayStored(http::RequestContext& ctx, std::string_view key, bool& replayed) const {
    replayed = false;
    // One reference captured, so the callback needs no allocation of its own.
    struct Replay {
      http::RequestContext& ctx;
      http::Error failed;
    } replay{ctx, {}};
    bool found = false;
    // Decoded and replayed from the store's own bytes, without a copy of them.
    auto use = [&replay](std::string_view bytes) {
      StoredAnswer answer;
      replay.failed = decodeAnswer(bytes, answer);
      if (!replay.failed) replayAnswer(answer, replay.ctx);
    };
    if (http::Error e = store_->read(key, use, found))
      return http::wrapError("failed to read response", e);
    if (!found) return {};
    if (replay.failed) return http::wrapError("failed to unmarshal response", replay.failed);
    replayed = true;
    return {};
  }

  http::Error storeAnswer(const http::RequestContext& ctx, std::string_view key) const {
    std::size_t size = 0;
    if (http::Error e = encodedSizeOf(ctx, size)) {
      return http::wrapError("failed to marshal response", e);
    }
    // Encoded straight into the store's space; one reference captured, so the
    // callback needs no allocation of its own.
    auto write = [&ctx](char* out) { writeAnswerOf(ctx, out); };
    if (http::Error e = store_->setWritten(key, size, write, settings_.lifetime)) {
      return http::wrapError("failed to save response", e);
    }
    return {};
  }

  const IdempotencySettings settings_;
  std::shared_ptr<AnswerStorage> store_;
  std::shared_ptr<KeyLocker> locks_;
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
