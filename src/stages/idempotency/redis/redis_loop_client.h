// The Redis client of one event loop: a few non-blocking connections that only
// the loop's thread touches, their sockets watched by the loop's epoll set and
// their time-outs on its timer wheel. A request co_awaits a Call: its commands
// go out with those the loop's other requests sent in the same round (one
// write carries them all) and the loop resumes it once its replies are in.
//
// A connection's set-up, on every (re)connect: the endpoint from locate (on the
// blocking pool, as locating may block), AUTH and SELECT as the blocking pool
// sends them, then ROLE: a server that is not the primary is dropped, as a
// failure. Calls wait in the client until the set-up is done, so no command
// reaches a replica. A connection that failed once (time-out, reset, protocol
// error, a refused set-up) is dropped, every call on it gets the failure, and
// it is never reused: the next call connects afresh. After a failed connect a
// connection tries again at most every reconnectPause; a call in between gets
// that failure at once, unless another connection of the client has connected
// since. A reply that says the server is no longer the primary (READONLY,
// NOREPLICAS: see leftThePrimary) drops its connection too, so the next call
// finds the new primary.
// Writes: a ready connection's commands go out once per round, when the
// loop's timers run (after the round's events, whose requests queued them),
// so one write carries them all and no EPOLLOUT is asked for unless the
// socket is full.
// Time-outs: connectTimeout from the connect to the end of the set-up;
// commandTimeout from the write of a call's commands to its last reply (the
// error then reads "timed out").
// State: all of it the loop's thread's alone; the loop keeps the client
// (Scheduler::keep) until its requests are gone.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http/errors.h"
#include "http/scheduler.h"
#include "http/task.h"
#include "stages/idempotency/redis/redis_client.h"

struct redisAsyncContext;

namespace stages {

// Where the primary is now; called before every connect, may block.
using RedisLocate = std::function<http::Error(RedisEndpoint&)>;
// The locate of a server that does not move: endpoint, always.
RedisLocate fixedEndpoint(RedisEndpoint endpoint);

class RedisLoopClient {
 public:
  RedisLoopClient(http::Scheduler& loop, RedisLocate locate, RedisPoolSettings settings, std::size_t connections);
  ~RedisLoopClient();
  RedisLoopClient(const RedisLoopClient&) = delete;
  RedisLoopClient& operator=(const RedisLoopClient&) = delete;

  class Call;

 private:
  struct Connection;
  // One call's commands handed to a connection, in the order Redis answers.
  struct Pending {
    Call* call = nullptr;  // null: the call is gone, or this is the set-up
    std::size_t count = 0;
    std::size_t received = 0;
    std::int64_t deadline = 0;  // steady ns
    std::string firstError;
  };

  void start(Call& call);
  void send(Connection& c, Call& call);
  http::Task connect(Connection& c);
  void attach(Connection& c);
  void setUpDone(Connection& c);
  // Fails every call of c with e and drops its context: never reused.
  void drop(Connection& c, const http::Error& e);
  void armTimer(Connection& c);
  void onTimer(Connection& c);
  void onReady(Connection& c, std::uint32_t what);
  void complete(Pending& p, http::Error e);
  void resumeReady();
  // Writes what the ready connections queued since the last flush.
  void flush();
  void watchWrite(Connection& c, bool on);
  http::Error failure(const Connection& c, std::string_view what, std::string_view cause) const;

  static void onReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void addRead(void* data);
  static void delRead(void* data);
  static void addWrite(void* data);
  static void delWrite(void* data);
  static void cleanup(void* data);

  http::Scheduler& loop_;
  const RedisLocate locate_;
  const RedisPoolSettings settings_;
  std::vector<std::unique_ptr<Connection>> connections_;  // fixed at construction
  std::size_t next_ = 0;
  std::vector<Call*> ready_;  // replies in, to resume once the client is left
  struct FlushTimer : http::TimerNode {
    RedisLoopClient* client = nullptr;
  };
  FlushTimer flush_;  // armed due at once while a connection has commands to write
  // Reused for each command's argument pointers and lengths.
  std::vector<const char*> argvData_;
  std::vector<std::size_t> argvLengths_;
};

// co_await Call(client, fallback, commands, replies): the commands' replies in
// order, a reply of the error kind as an error value. With no client (outside
// a loop) the blocking pool runs them in place. commands and replies outlive
// the wait; name the Call (no temporary in a co_await expression).
class [[nodiscard]] RedisLoopClient::Call {
 public:
  Call(RedisLoopClient* client, RedisPool& fallback, std::span<const RedisArgv> commands,
       std::vector<RedisReply>& replies)
      : client_(client), fallback_(fallback), commands_(commands), replies_(&replies) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // A request ended while it waited (the loop stopping): forgotten by the client.
  ~Call();

  bool await_ready();
  void await_suspend(std::coroutine_handle<> handle) { handle_ = handle; }
  http::Error await_resume() { return std::move(error_); }

 private:
  friend class RedisLoopClient;
  RedisLoopClient* client_;
  RedisPool& fallback_;
  std::span<const RedisArgv> commands_;
  std::vector<RedisReply>* replies_;
  http::Error error_;
  std::coroutine_handle<> handle_;
  Connection* waitingOn_ = nullptr;  // queued until its connection is set up
  Pending* pending_ = nullptr;       // sent
  bool inReady_ = false;
};

}  // namespace stages
