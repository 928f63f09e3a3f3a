// Where the shared answer store lives: the IDEMPOTENCY_REDIS_URL setting read
// into an endpoint. Three forms:
//   redis://[user:password@]host:port[/db]     (user may be empty: ":password@";
//                                              both percent-encoded: "%40" for "@")
//   unix:///path/redis.sock[?db=N]
//   redis+sentinel://[user:password@]host:port[,host:port...]/master-name[/db]
//                                              the sentinels to ask for the primary
//                                              of master-name; the credentials and
//                                              the database are the primary's (the
//                                              sentinels are asked without AUTH)
// "rediss://" (TLS) is refused: the Redis client this service links has no TLS.
// The password is a secret: errors and descriptions never carry it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/errors.h"

namespace stages {

struct RedisAddress {
  std::string host;
  int port = 0;
};

struct RedisEndpoint {
  std::string host;        // empty for a unix socket or a sentinel setting
  int port = 6379;
  std::string socketPath;  // set for a unix socket
  int db = 0;
  std::string user;        // empty: the default user
  std::string password;    // empty: no AUTH
  // Set for a sentinel setting: where to ask, in this order, for the primary
  // of masterName (see redis_sentinel.h); host and port are then unused.
  std::vector<RedisAddress> sentinels;
  std::string masterName;

  bool viaSentinels() const { return !sentinels.empty(); }
};

// Reads url into out; the error text names the problem, never the password.
http::Error parseRedisUrl(std::string_view url, RedisEndpoint& out);

// The endpoint for log lines and errors: "redis://user:***@host:port/db",
// "unix:///path?db=N" or "redis+sentinel://user:***@host:port,.../name/db",
// with the password replaced.
std::string describe(const RedisEndpoint& endpoint);
// "host:port", an IPv6 host in brackets.
std::string describe(const RedisAddress& address);

}  // namespace stages
