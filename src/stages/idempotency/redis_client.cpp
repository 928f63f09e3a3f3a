#include "stages/idempotency/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <utility>

namespace stages {
namespace {

// 1500 ms becomes 1 s and 500000 µs.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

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
        // An error inside an array fails the whole reply; the elements after it stay default.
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
  // hiredis formats the command into the context's output buffer, so the two arrays are needed
  // only during this call. The buffer is written out when a reply is asked for.
  return redisAppendCommandArgv(c, static_cast<int>(argv.size()), data.data(), lengths.data());
}

}  // namespace

void RedisPool::ContextFree::operator()(redisContext* c) const {
  redisFree(c);
}

RedisPool::RedisPool(RedisEndpoint endpoint, RedisPoolSettings settings)
    : endpoint_(std::move(endpoint)), settings_(settings) {}

RedisPool::~RedisPool() = default;

http::Error RedisPool::fail(std::string_view what, const redisContext* context) const {
  std::string cause = context != nullptr && context->err != 0 ? context->errstr : "connection lost";
  return http::makeError("redis " + describe(endpoint_) + ": " + std::string(what) + ": " + cause);
}

http::Error RedisPool::connect(Context& out) {
  timeval tv = toTimeval(settings_.connectTimeout);
  Context c(endpoint_.socketPath.empty() ? redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, tv)
                                         : redisConnectUnixWithTimeout(endpoint_.socketPath.c_str(), tv));
  if (!c) return http::makeError("redis " + describe(endpoint_) + ": connect: out of memory");
  if (c->err != 0) return fail("connect", c.get());
  if (redisSetTimeout(c.get(), toTimeval(settings_.commandTimeout)) != REDIS_OK) return fail("connect", c.get());
  std::vector<RedisArgv> setup;
  if (!endpoint_.password.empty()) {
    if (endpoint_.user.empty()) {
      setup.push_back({"AUTH", endpoint_.password});
    } else {
      setup.push_back({"AUTH", endpoint_.user, endpoint_.password});
    }
  }
  std::string db = std::to_string(endpoint_.db);
  // A new connection starts in database 0, so only another one has to be selected.
  if (endpoint_.db != 0) setup.push_back({"SELECT", db});
  for (const RedisArgv& argv : setup) {
    if (append(c.get(), argv) != REDIS_OK) return fail("connect", c.get());
  }
  // Replies come in the order of the commands. With a password and database 2, reply 0 belongs to
  // AUTH and reply 1 to SELECT; without a password reply 0 is SELECT's.
  for (std::size_t i = 0; i < setup.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c.get(), &raw) != REDIS_OK) return fail("connect", c.get());
    Reply reply(static_cast<redisReply*>(raw));
    RedisReply value;
    std::string error;
    // The server's text for a refused AUTH names no secret ("WRONGPASS ...").
    if (!convert(*reply, value, error)) {
      return http::makeError("redis " + describe(endpoint_) + ": " + (i == 0 && !endpoint_.password.empty() ? "auth" : "select") + ": " + error);
    }
  }
  // Handed over only after the whole setup succeeded, so a failure leaves out as it was and frees
  // the half-prepared context.
  out = std::move(c);
  return {};
}

http::Error RedisPool::acquire(Context& out) {
  {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + settings_.acquireTimeout;
    while (idle_.empty() && out_ >= settings_.connections) {
      if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          out_ >= settings_.connections) {
        return http::makeError("redis " + describe(endpoint_) + ": no free connection");
      }
    }
    ++out_;
    if (!idle_.empty()) {
      out = std::move(idle_.back());
      idle_.pop_back();
      return {};
    }
    if (lastFailure_ && std::chrono::steady_clock::now() - failedAt_ < settings_.reconnectPause) {
      --out_;
      returned_.notify_one();
      return lastFailure_;
    }
  }
  http::Error e = connect(out);
  std::lock_guard lock(mutex_);
  if (e) {
    --out_;
    lastFailure_ = e;
    failedAt_ = std::chrono::steady_clock::now();
    returned_.notify_one();
    return e;
  }
  lastFailure_ = {};
  return {};
}

void RedisPool::release(Context context) {
  std::lock_guard lock(mutex_);
  --out_;
  // A connection that failed once is in an unknown state: dropped, never reused.
  // The idle ones most likely failed with it (a server restart): dropped too.
  if (context && context->err == 0) {
    idle_.push_back(std::move(context));
  } else {
    idle_.clear();
  }
  returned_.notify_one();
}

http::Error RedisPool::pipeline(std::span<const RedisArgv> commands, std::vector<RedisReply>& replies) {
  replies.clear();
  Context c;
  if (http::Error e = acquire(c)) return e;
  for (const RedisArgv& argv : commands) {
    if (append(c.get(), argv) != REDIS_OK) {
      http::Error e = fail("send", c.get());
      c.reset();
      release(std::move(c));
      return e;
    }
  }
  replies.resize(commands.size());
  std::string firstError;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c.get(), &raw) != REDIS_OK || raw == nullptr) {
      http::Error e = fail("read", c.get());
      c.reset();
      release(std::move(c));
      return e;
    }
    Reply reply(static_cast<redisReply*>(raw));
    std::string error;
    if (!convert(*reply, replies[i], error) && firstError.empty()) firstError = error;
  }
  release(std::move(c));
  if (!firstError.empty()) return http::makeError("redis: " + firstError);
  return {};
}

http::Error RedisPool::command(const RedisArgv& argv, RedisReply& reply) {
  std::vector<RedisReply> replies;
  if (http::Error e = pipeline(std::span<const RedisArgv>(&argv, 1), replies)) return e;
  // A pipeline without error has filled one reply per command, so front exists.
  reply = std::move(replies.front());
  return {};
}

}  // namespace stages
