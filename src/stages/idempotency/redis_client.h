// A small pool of blocking connections to one Redis server, for the shared
// answer store. Every command is sent in the binary-safe argv form. Each
// connection has a connect time-out and a command time-out; a connection that
// failed once (time-out, reset, protocol error) is dropped and replaced by a
// fresh one at its next use, never reused. While the server is unreachable,
// connects are retried at most every reconnectPause, and a caller in between
// gets the last connect failure at once instead of waiting again.
// Shared state: the idle connections and the failure memo, guarded by
// mutex_; a connection is used by one caller at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/errors.h"
#include "stages/idempotency/redis_url.h"

struct redisContext;

namespace stages {

struct RedisPoolSettings {
  std::size_t connections = 32;
  std::chrono::milliseconds connectTimeout{500};
  std::chrono::milliseconds commandTimeout{1000};
  // Longest wait for a free connection before a command fails.
  std::chrono::milliseconds acquireTimeout{1000};
  std::chrono::milliseconds reconnectPause{100};
};

// One reply, flattened: nested arrays are not used by this service.
struct RedisReply {
  enum class Kind { kNil, kString, kInteger, kStatus, kArray };
  Kind kind = Kind::kNil;
  std::string text;           // string or status
  long long integer = 0;
  std::vector<RedisReply> elements;  // array
};

using RedisArgv = std::vector<std::string_view>;

class RedisPool {
 public:
  RedisPool(RedisEndpoint endpoint, RedisPoolSettings settings = {});
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Sends the commands in one write and reads their replies in order (one
  // round trip). A reply of the error kind becomes an error value.
  http::Error pipeline(std::span<const RedisArgv> commands, std::vector<RedisReply>& replies);
  http::Error command(const RedisArgv& argv, RedisReply& reply);

  const RedisEndpoint& endpoint() const { return endpoint_; }

 private:
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;

  http::Error acquire(Context& out);
  void release(Context context);
  http::Error connect(Context& out);
  http::Error fail(std::string_view what, const redisContext* context) const;

  const RedisEndpoint endpoint_;
  const RedisPoolSettings settings_;
  std::mutex mutex_;  // guards idle_, out_, lastFailure_, failedAt_
  std::condition_variable returned_;
  std::vector<Context> idle_;
  std::size_t out_ = 0;  // connections in use or being made
  http::Error lastFailure_;
  std::chrono::steady_clock::time_point failedAt_;
};

}  // namespace stages
