// Where the shared answer store lives: the IDEMPOTENCY_REDIS_URL setting read
// into an endpoint. Two forms:
//   redis://[user:password@]host:port[/db]     (user may be empty: ":password@";
//                                              both percent-encoded: "%40" for "@")
//   unix:///path/redis.sock[?db=N]
// "rediss://" (TLS) is refused: the Redis client this service links has no TLS.
// The password is a secret: errors and descriptions never carry it.
#pragma once

#include <string>
#include <string_view>

#include "http/errors.h"

namespace stages {

struct RedisEndpoint {
  std::string host;        // empty for a unix socket
  int port = 6379;
  std::string socketPath;  // set for a unix socket
  int db = 0;
  std::string user;        // empty: the default user
  std::string password;    // empty: no AUTH
};

// Reads url into out; the error text names the problem, never the password.
http::Error parseRedisUrl(std::string_view url, RedisEndpoint& out);

// The endpoint for log lines and errors: "redis://user:***@host:port/db" or
// "unix:///path?db=N", with the password replaced.
std::string describe(const RedisEndpoint& endpoint);

}  // namespace stages
