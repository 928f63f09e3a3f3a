// Idempotent replay. Answers by itself or works around `next`: a request with
// an unsafe method and an idempotency key gets the answer stored under that
// key without running the rest of the chain; the first request with a key runs
// it, under the key's lock, and its answer is stored. Requests with the same
// key that arrive meanwhile wait for the first and then get its answer; such a
// wait parks the request on its loop, as do the round trips of a remote store
// (redis/redis_store.h), so neither holds a thread.
// Before running the rest of the chain for a new key the stage reserves room
// for its answer; when the store is full the request is answered 503 with
// Retry-After and nothing runs (an unexpired answer is never dropped for room),
// and standard error says so at most once a minute. Two answers are not
// stored, the key is released and a retry runs the request again: one whose
// client left before it was sent (nobody received it), and one whose body is
// streamed (http/response.h), which is never held whole.
// State across requests: the answer store and the key lock table, each split
// into shards behind locks of their own (see store.h and
// key_lock_table.h).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/router.h"
#include "stages/idempotency/store.h"
#include "stages/idempotency/key_lock_table.h"

namespace stages {

struct IdempotencySettings {
  // Passed on untouched, whatever their key (exact comparison).
  std::array<std::string_view, 4> passThroughMethods = {"GET", "HEAD", "TRACE", "OPTIONS"};
  std::string_view keyHeader = "X-Idempotency-Key";  // name matched without regard to case
  std::size_t keyLength = 36;                        // in bytes; any bytes are allowed
  // The key alone selects the answer, whatever the method, path or body.
  std::chrono::seconds lifetime{30 * 60};
};

// The stage with its own AnswerStore (clock and sweeper started now, never
// stopped while the chain lives) and KeyLockTable.
http::RequestHandler idempotency(const IdempotencySettings& settings = {});
// The stage over the given store and locks.
http::RequestHandler idempotency(const IdempotencySettings& settings,
                                 std::shared_ptr<AnswerStorage> store,
                                 std::shared_ptr<KeyLocker> locks);

}  // namespace stages
