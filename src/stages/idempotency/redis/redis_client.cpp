#include "stages/idempotency/redis/redis_client.h"

#include <hiredis/hiredis.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "stages/idempotency/redis/redis_hiredis.h"
#include "stages/idempotency/redis/redis_sentinel.h"

namespace stages {
namespace {

using Reply = HiredisReply;

// The reply as a value; false for a reply of the error kind (its text in error).
bool convert(const redisReply& r, RedisReply& out, std::string& error) {
  out = RedisReply{};
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.text.assign(r.str, r.len);
      return true;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.text.assign(r.str, r.len);
      return true;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r.integer;
      return true;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.resize(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) {
        if (!convert(*r.element[i], out.elements[i], error)) return false;
      }
      return true;
    case REDIS_REPLY_ERROR:
      error.assign(r.str, r.len);
      return false;
    default:
      return true;  // nil
  }
}

// Appends one command in the argv form: every argument with its length.
int append(redisContext* c, const RedisArgv& argv) {
  std::vector<const char*> data;
  std::vector<std::size_t> lengths;
  data.reserve(argv.size());
  lengths.reserve(argv.size());
  for (std::string_view a : argv) {
    data.push_back(a.data());
    lengths.push_back(a.size());
  }
  return redisAppendCommandArgv(c, static_cast<int>(argv.size()), data.data(), lengths.data());
}

}  // namespace

void RedisPool::ContextFree::operator()(redisContext* c) const {
  redisFree(c);
}

RedisPool::RedisPool(RedisEndpoint endpoint, RedisPoolSettings settings)
    : endpoint_(std::move(endpoint)), settings_(settings) {
  std::size_t n = settings_.connections == 0 ? 1 : settings_.connections;
  for (std::size_t i = 0; i < n; ++i) connections_.push_back(std::make_unique<Connection>());
}

RedisPool::~RedisPool() = default;

std::string RedisPool::place(const RedisEndpoint& server) const {
  std::string out = "redis " + describe(endpoint_);
  if (endpoint_.viaSentinels()) out += ": primary " + describe(RedisAddress{server.host, server.port});
  return out;
}

http::Error RedisPool::fail(std::string_view what, const redisContext* context, std::string_view where) const {
  std::string cause = hiredisCause(context);
  std::string prefix = where.empty() ? "redis " + describe(endpoint_) : std::string(where);
  return http::makeError(prefix + ": " + std::string(what) + ": " + cause);
}

RedisPool::Failure RedisPool::failureOf(const redisContext* context) {
  // Closed at once, or an answer in another protocol: another server on that port.
  bool notRedis = context != nullptr && (context->err == REDIS_ERR_EOF || context->err == REDIS_ERR_PROTOCOL);
  return notRedis ? Failure::kRefused : Failure::kUnreachable;
}

RedisPool::Failure RedisPool::failureOf(std::string_view error) {
  // Refusals that stay until the setting or the server's configuration changes;
  // anything else (LOADING, too many clients, ...) passes.
  constexpr std::string_view kLasting[] = {"WRONGPASS",
                                           "NOAUTH",
                                           "NOPERM",
                                           "DENIED",
                                           "ERR DB index is out of range",
                                           "ERR invalid DB index",
                                           "ERR AUTH",
                                           "ERR Client sent AUTH"};
  for (std::string_view prefix : kLasting) {
    if (error.starts_with(prefix)) return Failure::kRefused;
  }
  return Failure::kUnreachable;
}

http::Error RedisPool::failedSetUp(std::string_view what, const redisContext* context, Failure& failure,
                                   std::string_view where) const {
  failure = failureOf(context);
  http::Error e = fail(what, context, where);
  return failure == Failure::kRefused ? http::wrapError(e.text(), http::makeError("not a Redis server")) : e;
}

http::Error RedisPool::ping(Failure& failure) {
  Context c;
  std::string where;
  if (http::Error e = connect(c, failure, where)) return e;
  failure = Failure::kNone;
  Reply reply(static_cast<redisReply*>(redisCommand(c.get(), "PING")));
  if (!reply) {
    return failedSetUp("ping", c.get(), failure, where);
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    std::string error(reply->str, reply->len);
    failure = failureOf(error);
    return http::makeError(where + ": ping: " + error);
  }
  return {};
}

http::Error RedisPool::connect(Context& out, Failure& failure, std::string& where) {
  failure = Failure::kUnreachable;
  where = "redis " + describe(endpoint_);
  // Asked afresh on every connect, so that a reconnect follows a failover.
  RedisEndpoint server;
  bool lasting = false;
  if (http::Error e = locatePrimary(endpoint_, server, {}, &lasting)) {
    if (lasting) failure = Failure::kRefused;
    return e;
  }
  where = place(server);
  timeval tv = hiredisTimeout(settings_.connectTimeout);
  Context c(server.socketPath.empty() ? redisConnectWithTimeout(server.host.c_str(), server.port, tv)
                                      : redisConnectUnixWithTimeout(server.socketPath.c_str(), tv));
  if (!c) return http::makeError(where + ": connect: out of memory");
  if (c->err != 0) return fail("connect", c.get(), where);
  if (redisSetTimeout(c.get(), hiredisTimeout(settings_.commandTimeout)) != REDIS_OK) return fail("connect", c.get(), where);
  std::vector<RedisArgv> setup;
  std::vector<std::string_view> names;
  if (!server.password.empty()) {
    if (server.user.empty()) {
      setup.push_back({"AUTH", server.password});
    } else {
      setup.push_back({"AUTH", server.user, server.password});
    }
    names.push_back("auth");
  }
  std::string db = std::to_string(server.db);
  if (server.db != 0) {
    setup.push_back({"SELECT", db});
    names.push_back("select");
  }
  // The sentinels' view may be out of date (a failover under way, a sentinel
  // cut off): only the primary takes writes.
  if (endpoint_.viaSentinels()) {
    setup.push_back({"ROLE"});
    names.push_back("role");
  }
  for (const RedisArgv& argv : setup) {
    if (append(c.get(), argv) != REDIS_OK) return fail("connect", c.get(), where);
  }
  for (std::size_t i = 0; i < setup.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c.get(), &raw) != REDIS_OK) {
      return failedSetUp("connect", c.get(), failure, where);
    }
    Reply reply(static_cast<redisReply*>(raw));
    RedisReply value;
    std::string error;
    // The server's text for a refused AUTH names no secret ("WRONGPASS ...").
    if (!convert(*reply, value, error)) {
      failure = failureOf(error);
      return http::makeError(where + ": " + std::string(names[i]) + ": " + error);
    }
    if (names[i] == "role" && (value.elements.empty() || value.elements[0].text != "master")) {
      std::string role = value.elements.empty() ? "unknown" : value.elements[0].text;
      return http::makeError(where + ": role: " + role + ", not the primary");
    }
  }
  failure = Failure::kNone;
  out = std::move(c);
  return {};
}

void RedisPool::send(Connection& c, const std::vector<Waiter*>& batch) {
  auto failAll = [&](std::size_t from, const http::Error& e) {
    for (std::size_t i = from; i < batch.size(); ++i) batch[i]->error = e;
  };
  if (!c.context) {
    {
      std::lock_guard lock(c.mutex);
      if (c.lastFailure && std::chrono::steady_clock::now() - c.failedAt < settings_.reconnectPause) {
        failAll(0, c.lastFailure);
        return;
      }
    }
    Failure failure = Failure::kNone;
    std::string where;
    http::Error e = connect(c.context, failure, where);
    {
      std::lock_guard lock(c.mutex);
      c.lastFailure = e;
      c.failedAt = std::chrono::steady_clock::now();
      if (e) {
        failAll(0, e);
        return;
      }
    }
    // The server answers again (or a failover is over): the other connections
    // try at once instead of repeating their last failure for the pause, which
    // would fail the second half of a request whose first half just went through.
    for (const std::unique_ptr<Connection>& other : connections_) {
      std::lock_guard lock(other->mutex);
      other->lastFailure = {};
    }
  }
  for (Waiter* w : batch) {
    for (const RedisArgv& argv : w->commands) {
      if (append(c.context.get(), argv) != REDIS_OK) {
        failAll(0, fail("send", c.context.get()));
        c.context.reset();
        return;
      }
    }
  }
  bool demoted = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Waiter& w = *batch[i];
    w.replies->assign(w.commands.size(), RedisReply{});
    std::string firstError;
    for (std::size_t j = 0; j < w.commands.size(); ++j) {
      void* raw = nullptr;
      if (redisGetReply(c.context.get(), &raw) != REDIS_OK || raw == nullptr) {
        // A failed connection is in an unknown state: dropped, never reused.
        failAll(i, fail("read", c.context.get()));
        c.context.reset();
        return;
      }
      Reply reply(static_cast<redisReply*>(raw));
      std::string error;
      if (!convert(*reply, (*w.replies)[j], error) && firstError.empty()) firstError = error;
    }
    if (!firstError.empty()) w.error = http::makeError("redis: " + firstError);
    demoted = demoted || leftThePrimary(firstError);
  }
  // No longer the primary: the next batch connects afresh and so finds the new one.
  if (demoted && endpoint_.viaSentinels()) c.context.reset();
}

// Waiter states in its parker's word.
constexpr std::uint32_t kQueued = 0;
constexpr std::uint32_t kDone = 1;
constexpr std::uint32_t kSend = 2;

struct RedisPool::Parker {
  std::atomic<std::uint32_t> word{kQueued};
  static_assert(sizeof(word) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);

  void sleep() {
    while (word.load(std::memory_order_acquire) == kQueued) {
      // Returns at once when the word changed meanwhile; EINTR just looks again.
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, kQueued, nullptr, nullptr, 0);
    }
  }
  void wake(std::uint32_t state) {
    word.store(state, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
};

// The calling thread's parker, made at its first wait; the thread and those
// waking it share it.
const std::shared_ptr<RedisPool::Parker>& RedisPool::threadParker() {
  thread_local const std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return parker;
}

void RedisPool::wake(Waiter& w, std::uint32_t state) {
  // The caller may return (and end w) as soon as the word changes: the parker is kept here.
  std::shared_ptr<Parker> parker = w.parker;
  parker->wake(state);
}

void RedisPool::lead(Connection& c, Waiter& me) {
  std::vector<Waiter*> batch;
  {
    // The sender alone takes from the queue, so the caller's commands are still in it.
    std::lock_guard lock(c.mutex);
    batch.swap(c.queued);
  }
  send(c, batch);
  for (Waiter* w : batch) {
    if (w != &me) wake(*w, kDone);
  }
  Waiter* next = nullptr;
  {
    std::lock_guard lock(c.mutex);
    if (c.queued.empty()) {
      c.sending = false;
    } else {
      next = c.queued.front();
    }
  }
  if (next != nullptr) wake(*next, kSend);
}

http::Error RedisPool::pipeline(std::span<const RedisArgv> commands, std::vector<RedisReply>& replies) {
  replies.clear();
  Connection& c = *connections_[next_.fetch_add(1, std::memory_order_relaxed) % connections_.size()];
  Waiter me;
  me.commands = commands;
  me.replies = &replies;
  me.parker = threadParker();
  me.parker->word.store(kQueued, std::memory_order_relaxed);
  bool sender = false;
  {
    std::lock_guard lock(c.mutex);
    c.queued.push_back(&me);
    sender = !c.sending;
    c.sending = true;
  }
  if (!sender) {
    // Bounded: each batch ahead ends within the connect or command time-out.
    me.parker->sleep();
    if (me.parker->word.load(std::memory_order_acquire) == kDone) return me.error;
  }
  lead(c, me);
  return me.error;
}

http::Error RedisPool::command(const RedisArgv& argv, RedisReply& reply) {
  std::vector<RedisReply> replies;
  if (http::Error e = pipeline(std::span<const RedisArgv>(&argv, 1), replies)) return e;
  reply = std::move(replies.front());
  return {};
}

bool convertReply(const redisReply& r, RedisReply& out, std::string& error) { return convert(r, out, error); }

}  // namespace stages
