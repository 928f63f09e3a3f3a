// The check at start of the Redis that IDEMPOTENCY_REDIS_URL names, on one
// connection of its own: AUTH and SELECT as every connection does, then PING.
// A lasting refusal (a wrong password, a password missing, a database out of
// range, not a Redis at all) stops start-up; a Redis that cannot be reached
// now does not, since it may come up later, and is only said. Then its
// maxmemory-policy: any but noeviction may evict a lock and stops start-up;
// a policy that cannot be read (CONFIG renamed or forbidden) is said.
// With a sentinel setting all of it applies to the primary the sentinels
// name; sentinels that all refuse (none knows the name, none is a sentinel)
// stop start-up, sentinels that cannot be reached do not.
#pragma once

#include <string>

#include "http/errors.h"
#include "stages/idempotency/redis/redis_client.h"
#include "stages/idempotency/redis/redis_url.h"

namespace stages {

struct RedisStartCheck {
  http::Error refused;  // start-up stops; the text names the setting and the cause
  std::string notice;   // one line to say while start-up goes on; empty when there is none
};

RedisStartCheck checkRedisAtStart(const RedisEndpoint& endpoint, const RedisPoolSettings& settings = {});

}  // namespace stages
