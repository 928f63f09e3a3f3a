// A small set of connections to one Redis server, for the shared answer store,
// shared by all callers with their commands pipelined together: a caller
// queues its commands on a connection; the first caller that finds nobody
// sending becomes the sender and writes everything queued in one go, reads the
// replies and hands each caller its own, then passes the role on to a caller
// still waiting. Under load, one write and one read carry the commands of many
// requests, which is what costs Redis (and the service) most per command.
// Every command is sent in the binary-safe argv form. Each connection has a
// connect time-out and a command time-out, so a caller waits at most for the
// batches queued before its own; a connection that failed once (time-out,
// reset, protocol error) is dropped, every caller of its batch gets the
// failure, and the next batch connects afresh: never reused. While the server
// is unreachable, connects are retried at most every reconnectPause, and a
// batch in between gets the last connect failure at once.
// With a sentinel setting every connect first asks the sentinels for the
// primary (redis_sentinel.h) and checks with ROLE that it is one; a connection
// whose server answers READONLY (a primary turned replica) is dropped too, so
// the pool follows a failover within a reconnect.
// Callers are the blocking pool's threads (the replay stage offloads every
// Redis call), so many requests are in flight at once without a loop waiting.
// Shared state: per connection, the queue, the sender flag and the failure
// memo, guarded by that connection's mutex; its hiredis context is used only
// by the current sender. Each caller's wake-up word is an atomic of its thread
// (a thread-local Parker, shared with whoever is waking it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/errors.h"
#include "stages/idempotency/redis/redis_url.h"

struct redisContext;
struct redisReply;

namespace stages {

struct RedisPoolSettings {
  std::size_t connections = 4;
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds commandTimeout{1000};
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

// Whether an error reply says this server is no longer the primary to write
// to: READONLY (a primary turned replica), or NOREPLICAS (a primary whose
// replica left, as one does when it is promoted, under min-replicas-to-write).
// Its connection is then dropped, so the next call locates the primary afresh.
inline bool leftThePrimary(std::string_view error) {
  return error.starts_with("READONLY") || error.starts_with("NOREPLICAS");
}

// The reply as a value; false for a reply of the error kind (its text in error).
bool convertReply(const redisReply& r, RedisReply& out, std::string& error);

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

  // How a connection's set-up failed. Unreachable: no connection, a time-out,
  // or a passing refusal (loading, too many clients). Refused: the server
  // answered and will go on refusing (a wrong password, no password, a
  // database out of range, no permission), or it is not a Redis (it closed the
  // connection or answered in another protocol).
  enum class Failure { kNone, kUnreachable, kRefused };
  // Opens a connection of its own (AUTH, SELECT and, for a sentinel setting,
  // ROLE as on every connection), sends PING and closes it again: the check
  // at start.
  http::Error ping(Failure& failure);

 private:
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;
  // A thread's wake-up word (a futex): the caller sleeps on it, whoever wakes
  // the caller holds a reference, so the word outlives the caller's return.
  struct Parker;
  static const std::shared_ptr<Parker>& threadParker();
  // One caller's commands and where their replies go, and its own wake-up, so
  // that finishing a batch wakes each of its callers once and nobody else.
  struct Waiter {
    std::span<const RedisArgv> commands;
    std::vector<RedisReply>* replies = nullptr;
    http::Error error;
    std::shared_ptr<Parker> parker;
  };
  struct Connection {
    std::mutex mutex;  // guards the fields below except context
    std::vector<Waiter*> queued;
    bool sending = false;
    http::Error lastFailure;
    std::chrono::steady_clock::time_point failedAt;
    Context context;  // used by the sender only
  };

  // As the sender: sends everything queued (the caller's own commands among
  // it), wakes the batch's callers and hands the role to a caller queued since.
  void lead(Connection& c, Waiter& me);
  static void wake(Waiter& w, std::uint32_t state);
  // Writes a batch and reads its replies, on the sender's thread.
  void send(Connection& c, const std::vector<Waiter*>& batch);
  // Locates the server (the primary, for a sentinel setting) and sets the
  // connection up; where names it for errors.
  http::Error connect(Context& out, Failure& failure, std::string& where);
  // "redis <setting>", and ": primary host:port" for a sentinel setting.
  std::string place(const RedisEndpoint& server) const;
  // An empty where names the setting.
  http::Error fail(std::string_view what, const redisContext* context, std::string_view where = {}) const;
  // A reply read failed on a connection just opened: how it failed.
  static Failure failureOf(const redisContext* context);
  // That failure as an error, with its kind.
  http::Error failedSetUp(std::string_view what, const redisContext* context, Failure& failure,
                          std::string_view where) const;
  // An error reply to AUTH, SELECT or PING: how it failed.
  static Failure failureOf(std::string_view error);

  const RedisEndpoint endpoint_;
  const RedisPoolSettings settings_;
  std::vector<std::unique_ptr<Connection>> connections_;  // fixed at construction
  std::atomic<std::size_t> next_{0};
};

}  // namespace stages
