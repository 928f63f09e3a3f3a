// Where the primary is: for a sentinel setting (redis+sentinel://, see
// redis_url.h), asks the sentinels one after another, each within short
// time-outs, for the address of the primary they agree on
// (SENTINEL get-master-addr-by-name); for any other setting, the endpoint
// itself. Blocking, one connection at a time, nothing kept between calls: a
// client calls it before each (re)connect, so that it follows a failover, and
// then checks with ROLE that the server it reached is the primary indeed (a
// sentinel's view may be seconds old).
#pragma once

#include <chrono>

#include "http/errors.h"
#include "stages/idempotency/redis/redis_url.h"

namespace stages {

struct SentinelSettings {
  // Per sentinel asked: all of them down costs at most their number times both.
  std::chrono::milliseconds connectTimeout{500};
  std::chrono::milliseconds commandTimeout{500};
};

// primary gets the setting's credentials and database with the primary's
// host and port (and no sentinels). On failure the text says what each
// sentinel answered; lasting, where given, is set when every sentinel answered
// and none will name a primary until the setting or their configuration
// changes (the name unknown to all of them, or they are no sentinels).
http::Error locatePrimary(const RedisEndpoint& setting, RedisEndpoint& primary, const SentinelSettings& settings = {},
                          bool* lasting = nullptr);

}  // namespace stages
