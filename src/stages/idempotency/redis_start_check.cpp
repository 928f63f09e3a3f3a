#include "stages/idempotency/redis_start_check.h"

namespace stages {

RedisStartCheck checkRedisAtStart(const RedisEndpoint& endpoint, const RedisPoolSettings& settings) {
  constexpr const char* kSetting = "IDEMPOTENCY_REDIS_URL: ";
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
  }
  return check;
}

}  // namespace stages
