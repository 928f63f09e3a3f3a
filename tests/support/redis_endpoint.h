// The endpoint of a test's redis-server, as the service's Redis code takes it.
#pragma once

#include "stages/idempotency/redis/redis_url.h"
#include "support/redis_server.h"

namespace testing_support {

inline stages::RedisEndpoint endpointOf(const RedisServer& server) {
  stages::RedisEndpoint e;
  e.host = server.address();
  e.port = server.port();
  return e;
}

}  // namespace testing_support
