#include "stages/idempotency/idempotency.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "http/request_parser.h"  // quoteBytes: the %q form of the key
#include "http/thread_budget.h"
#include "stages/idempotency/answer.h"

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

// Releases the key on every way out of the stage, a panic included.
class KeyGuard {
 public:
  KeyGuard(KeyLocker& locks, std::string_view key) : locks_(locks), key_(key) {}
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;
  ~KeyGuard() {
    // A failed unlock does not change the request's result; it is only reported.
    if (http::Error e = locks_.unlock(key_)) {
      logLine("failed to unlock key " + http::quoteBytes(key_) + ": " + e.text());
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
    const std::size_t frontHeaders = ctx.responseHeaders().size();
    if (http::Error e = ctx.next()) return e;
    return storeAnswer(ctx, key, frontHeaders);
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

  http::Error storeAnswer(http::RequestContext& ctx, std::string_view key, std::size_t frontHeaders) const {
    std::size_t size = 0;
    if (http::Error e = encodedSizeOf(ctx, size)) {
      return http::wrapError("failed to marshal response", e);
    }
    // Encoded straight into the store's space; one reference captured, so the
    // callback needs no allocation of its own.
    auto write = [&ctx](char* out) { writeAnswerOf(ctx, out); };
    std::string earlier;
    bool lost = false;
    if (http::Error e = store_->setWrittenFirst(key, size, write, settings_.lifetime, earlier, lost)) {
      // The work is done and a retry runs it again: the answer and the log say so.
      std::string ran = "the request was carried out (status " + std::to_string(ctx.status() == 0 ? 200 : ctx.status()) +
                        ") but its answer was not stored";
      logLine("key " + http::quoteBytes(key) + ": " + ran + ": " + e.text());
      return http::wrapError("failed to save response", http::wrapError(ran, e));
    }
    if (lost) return answerAsStoredFirst(ctx, key, earlier, frontHeaders);
    return {};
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
