/*
 * Pings through a pool of one connection, then reads the eviction policy; the first failure ends
 * the check. The result carries a refusal, a notice or neither, but not both. A refusal comes from
 * a ping that failed as kRefused or from a policy that was read and is not noeviction.
 */
#include "stages/idempotency/redis/redis_start_check.h"

namespace stages {

RedisStartCheck checkRedisAtStart(const RedisEndpoint& endpoint, const RedisPoolSettings& settings) {
  const std::string kSetting = "IDEMPOTENCY_REDIS_URL: ";
  RedisPoolSettings one = settings;
  one.connections = 1;
  RedisPool pool(endpoint, one);
  RedisStartCheck check;
  RedisPool::Failure failure = RedisPool::Failure::kNone;
  if (http::Error e = pool.ping(failure)) {
    if (failure == RedisPool::Failure::kRefused) {
      check.refused = http::makeError(kSetting + e.text());
    } else {
      check.notice = kSetting + e.text() + "; starting anyway: requests with a key get error answers until it answers";
    }
    return check;
  }
  // Any policy but noeviction evicts the key nearest to expiry or least used
  // first, and a lock is both: a request would run twice.
  RedisReply reply;
  http::Error e = pool.command({"CONFIG", "GET", "maxmemory-policy"}, reply);
  // CONFIG GET answers with name and value in turn: one match gives two elements, an unknown
  // parameter none, so elements[1] below exists.
  if (e || reply.elements.size() != 2) {
    check.notice = kSetting + "cannot read maxmemory-policy (" + (e ? e.text() : "no such parameter") +
                   "): it must be noeviction, or Redis may evict the key locks";
    return check;
  }
  const std::string& policy = reply.elements[1].text;
  if (policy != "noeviction") {
    check.refused = http::makeError(kSetting + "redis " + describe(endpoint) + ": maxmemory-policy is " + policy +
                                    ": Redis may evict the key locks under it; set it to noeviction");
  }
  return check;
}

}  // namespace stages
