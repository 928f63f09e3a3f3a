#include "stages/idempotency/redis/redis_loop_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "http/thread_budget.h"

namespace stages {
namespace {

std::int64_t ns(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

}  // namespace

RedisLocate fixedEndpoint(RedisEndpoint endpoint) {
  return [endpoint = std::move(endpoint)](RedisEndpoint& out) {
    out = endpoint;
    return http::Error{};
  };
}

struct RedisLoopClient::Connection {
  struct Watch : http::FdWatch {
    Connection* c = nullptr;
  };
  struct Timer : http::TimerNode {
    Connection* c = nullptr;
  };
  // kConnecting: locating, connecting or setting up; calls wait in `waiting`.
  enum class State { kDown, kConnecting, kReady };

  RedisLoopClient* client = nullptr;
  State state = State::kDown;
  redisAsyncContext* ac = nullptr;
  bool dropping = false;  // drop() frees ac: its clean-up has nothing more to report
  bool toFlush = false;    // commands queued for the round's flush
  bool flushing = false;   // in the flush: a write hiredis could not finish waits for EPOLLOUT
  RedisEndpoint endpoint;
  Watch watch;
  Timer timer;
  std::int64_t connectDeadline = 0;
  std::deque<Pending> sent;  // while connecting, its front is the set-up
  std::deque<Call*> waiting;
  std::vector<RedisReply> setup;
  std::vector<std::string_view> setupNames;
  http::Error lastFailure;  // of the last connect, for the pause
  std::int64_t failedAt = 0;
  http::Task connecting;
};

RedisLoopClient::RedisLoopClient(http::Scheduler& loop, RedisLocate locate, RedisPoolSettings settings,
                                 std::size_t connections)
    : loop_(loop), locate_(std::move(locate)), settings_(settings) {
  for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
    auto c = std::make_unique<Connection>();
    c->client = this;
    c->watch.c = c.get();
    c->watch.ready = [](http::FdWatch& w, std::uint32_t what) {
      Connection& c = *static_cast<Connection::Watch&>(w).c;
      c.client->onReady(c, what);
    };
    c->timer.c = c.get();
    c->timer.fire = [](http::TimerNode& t) {
      Connection& c = *static_cast<Connection::Timer&>(t).c;
      c.client->onTimer(c);
    };
    connections_.push_back(std::move(c));
  }
  flush_.client = this;
  flush_.fire = [](http::TimerNode& t) { static_cast<FlushTimer&>(t).client->flush(); };
}

RedisLoopClient::~RedisLoopClient() {
  const http::Error gone = http::makeError("redis: the event loop stopped");
  if (flush_.armed) loop_.disarm(flush_);
  for (auto& c : connections_) {
    if (c->timer.armed) loop_.disarm(c->timer);
    drop(*c, gone);
    c->connecting = http::Task();
  }
}

RedisLoopClient::Call::~Call() {
  if (client_ == nullptr) return;
  if (waitingOn_ != nullptr) {
    auto& w = waitingOn_->waiting;
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
  }
  if (pending_ != nullptr) pending_->call = nullptr;
  if (inReady_) std::replace(client_->ready_.begin(), client_->ready_.end(), this, static_cast<Call*>(nullptr));
}

bool RedisLoopClient::Call::await_ready() {
  if (client_ == nullptr) {
    error_ = fallback_.pipeline(commands_, *replies_);
    return true;
  }
  client_->start(*this);
  if (inReady_) {
    // Failed before it could wait (no thread to locate the server).
    std::replace(client_->ready_.begin(), client_->ready_.end(), this, static_cast<Call*>(nullptr));
    inReady_ = false;
    return true;
  }
  return waitingOn_ == nullptr && pending_ == nullptr;
}

http::Error RedisLoopClient::failure(const Connection& c, std::string_view what, std::string_view cause) const {
  return http::makeError("redis " + describe(c.endpoint) + ": " + std::string(what) + ": " + std::string(cause));
}

void RedisLoopClient::start(Call& call) {
  Connection& c = *connections_[next_++ % connections_.size()];
  switch (c.state) {
    case Connection::State::kReady:
      send(c, call);
      return;
    case Connection::State::kConnecting:
      c.waiting.push_back(&call);
      call.waitingOn_ = &c;
      return;
    case Connection::State::kDown:
      break;
  }
  if (c.lastFailure && http::steadyNs() - c.failedAt < ns(settings_.reconnectPause)) {
    call.error_ = c.lastFailure;
    return;
  }
  c.waiting.push_back(&call);
  call.waitingOn_ = &c;
  c.state = Connection::State::kConnecting;
  c.connecting = connect(c);
}

void RedisLoopClient::send(Connection& c, Call& call) {
  call.replies_->assign(call.commands_.size(), RedisReply{});
  c.sent.push_back(Pending{&call, call.commands_.size(), 0, http::steadyNs() + ns(settings_.commandTimeout), {}});
  call.pending_ = &c.sent.back();
  for (const RedisArgv& argv : call.commands_) {
    argvData_.clear();
    argvLengths_.clear();
    for (std::string_view a : argv) {
      argvData_.push_back(a.data());
      argvLengths_.push_back(a.size());
    }
    if (redisAsyncCommandArgv(c.ac, &RedisLoopClient::onReply, &c, static_cast<int>(argv.size()), argvData_.data(),
                              argvLengths_.data()) != REDIS_OK) {
      drop(c, failure(c, "send", c.ac->errstr != nullptr && c.ac->err != 0 ? c.ac->errstr : "connection lost"));
      return;
    }
  }
  armTimer(c);
}

http::Task RedisLoopClient::connect(Connection& c) {
  RedisEndpoint endpoint;
  http::Error failed;
  auto locate = [&] { failed = locate_(endpoint); };
  if (!co_await http::offload(locate)) {
    failed = http::wrapError("redis: no thread to locate the server", http::httpError(http::kBusyStatus));
  }
  if (!failed) {
    c.endpoint = std::move(endpoint);
    c.dropping = false;
    c.ac = c.endpoint.socketPath.empty() ? redisAsyncConnect(c.endpoint.host.c_str(), c.endpoint.port)
                                         : redisAsyncConnectUnix(c.endpoint.socketPath.c_str());
    if (c.ac == nullptr) {
      failed = failure(c, "connect", "out of memory");
    } else if (c.ac->err != 0) {
      failed = failure(c, "connect", c.ac->errstr);
      redisAsyncFree(std::exchange(c.ac, nullptr));
    } else {
      attach(c);
      if (c.ac == nullptr) failed = c.lastFailure;
    }
  }
  if (failed) {
    c.lastFailure = failed;
    c.failedAt = http::steadyNs();
    drop(c, failed);
    // Resumed through the loop, not from inside this frame, which a resumed call may replace.
    for (Call*& call : ready_) {
      if (call == nullptr || !call->handle_) continue;
      call->inReady_ = false;
      loop_.post(call->handle_);
      call = nullptr;
    }
    std::erase(ready_, nullptr);
  }
  co_return http::Error{};
}

void RedisLoopClient::attach(Connection& c) {
  redisAsyncContext* ac = c.ac;
  ac->ev.data = &c;
  ac->ev.addRead = &RedisLoopClient::addRead;
  ac->ev.delRead = &RedisLoopClient::delRead;
  ac->ev.addWrite = &RedisLoopClient::addWrite;
  ac->ev.delWrite = &RedisLoopClient::delWrite;
  ac->ev.cleanup = &RedisLoopClient::cleanup;
  c.watch.fd = ac->c.fd;
  c.watch.wantRead = c.watch.wantWrite = false;
  if (http::Error e = loop_.watch(c.watch)) {
    c.lastFailure = failure(c, "connect", e.text());
    c.dropping = true;
    redisAsyncFree(std::exchange(c.ac, nullptr));
    return;
  }
  // The set-up, as on every connection of the blocking pool, then the server's role.
  const RedisEndpoint& e = c.endpoint;
  std::string db = std::to_string(e.db);
  std::vector<RedisArgv> setup;
  c.setupNames.clear();
  if (!e.password.empty()) {
    setup.push_back(e.user.empty() ? RedisArgv{"AUTH", e.password} : RedisArgv{"AUTH", e.user, e.password});
    c.setupNames.push_back("auth");
  }
  if (e.db != 0) {
    setup.push_back({"SELECT", db});
    c.setupNames.push_back("select");
  }
  setup.push_back({"ROLE"});
  c.setupNames.push_back("role");
  c.setup.assign(setup.size(), RedisReply{});
  c.connectDeadline = http::steadyNs() + ns(settings_.connectTimeout);
  c.sent.push_back(Pending{nullptr, setup.size(), 0, c.connectDeadline, {}});
  for (const RedisArgv& argv : setup) {
    argvData_.clear();
    argvLengths_.clear();
    for (std::string_view a : argv) {
      argvData_.push_back(a.data());
      argvLengths_.push_back(a.size());
    }
    (void)redisAsyncCommandArgv(ac, &RedisLoopClient::onReply, &c, static_cast<int>(argv.size()), argvData_.data(),
                                argvLengths_.data());
  }
  armTimer(c);
}

void RedisLoopClient::onReply(redisAsyncContext* ac, void* reply, void* privdata) {
  (void)ac;
  // No reply: the context is going; its clean-up reports the failure.
  if (reply == nullptr) return;
  Connection& c = *static_cast<Connection*>(privdata);
  if (c.sent.empty()) return;
  Pending& p = c.sent.front();
  bool settingUp = c.state == Connection::State::kConnecting;
  RedisReply scratch;
  RedisReply& out = settingUp ? c.setup[p.received] : p.call != nullptr ? (*p.call->replies_)[p.received] : scratch;
  std::string error;
  if (!convertReply(*static_cast<const redisReply*>(reply), out, error) && p.firstError.empty()) {
    // The server's text for a refused AUTH names no secret ("WRONGPASS ...").
    p.firstError = settingUp ? std::string(c.setupNames[p.received]) + ": " + error : error;
  }
  if (++p.received < p.count) return;
  if (settingUp) {
    c.client->setUpDone(c);
    return;
  }
  bool demoted = leftThePrimary(p.firstError);
  c.client->complete(p, {});
  c.sent.pop_front();
  if (demoted) c.client->drop(c, c.client->failure(c, "reply", "no longer the primary"));
}

void RedisLoopClient::setUpDone(Connection& c) {
  std::string error = std::move(c.sent.front().firstError);
  c.sent.pop_front();
  http::Error failed;
  if (!error.empty()) {
    failed = http::makeError("redis " + describe(c.endpoint) + ": " + error);
  } else {
    const RedisReply& role = c.setup.back();
    std::string_view first = role.kind == RedisReply::Kind::kArray && !role.elements.empty() ? std::string_view(role.elements[0].text) : "";
    if (first != "master") failed = failure(c, "role", "not the primary (" + std::string(first.empty() ? "no role" : first) + ")");
  }
  if (failed) {
    c.lastFailure = failed;
    c.failedAt = http::steadyNs();
    drop(c, failed);
    return;
  }
  c.lastFailure = {};
  // The others' memo of a failed connect is out of date now: their next call
  // connects at once rather than repeat it for the rest of the pause.
  for (const auto& other : connections_) other->lastFailure = {};
  c.state = Connection::State::kReady;
  std::deque<Call*> waiting;
  waiting.swap(c.waiting);
  for (Call* call : waiting) {
    call->waitingOn_ = nullptr;
    if (c.state == Connection::State::kReady) {
      send(c, *call);
    } else {
      // The connection failed while the waiting calls were sent.
      call->error_ = c.lastFailure ? c.lastFailure : failure(c, "send", "connection lost");
      call->inReady_ = true;
      ready_.push_back(call);
    }
  }
}

void RedisLoopClient::complete(Pending& p, http::Error e) {
  if (p.call == nullptr) return;
  Call& call = *p.call;
  p.call = nullptr;
  call.pending_ = nullptr;
  call.error_ = e ? std::move(e) : p.firstError.empty() ? http::Error{} : http::makeError("redis: " + p.firstError);
  call.inReady_ = true;
  ready_.push_back(&call);
}

void RedisLoopClient::drop(Connection& c, const http::Error& e) {
  c.state = Connection::State::kDown;
  for (Pending& p : c.sent) complete(p, e);
  c.sent.clear();
  std::deque<Call*> waiting;
  waiting.swap(c.waiting);
  for (Call* call : waiting) {
    call->waitingOn_ = nullptr;
    call->error_ = e;
    call->inReady_ = true;
    ready_.push_back(call);
  }
  if (c.ac != nullptr) {
    // Inside one of its callbacks hiredis frees it once the callback returns; then cleanup() runs.
    c.dropping = true;
    redisAsyncFree(c.ac);
  }
}

void RedisLoopClient::armTimer(Connection& c) {
  std::int64_t due = 0;
  if (c.state == Connection::State::kConnecting) {
    if (c.ac != nullptr) due = c.connectDeadline;
  } else if (!c.sent.empty()) {
    due = c.sent.front().deadline;
  }
  // An earlier due time fires, finds nothing due yet and arms again (lazily, as most calls end in time).
  if (due == 0 || (c.timer.armed && c.timer.due <= due)) return;
  c.timer.due = due;
  loop_.arm(c.timer);
}

void RedisLoopClient::onTimer(Connection& c) {
  std::int64_t now = http::steadyNs();
  // A reply that came in time may not have been read yet (the process was paused,
  // a round ran long, the loop's wait was cut short): read what is there first.
  if (c.ac != nullptr && c.state == Connection::State::kReady) redisAsyncHandleRead(c.ac);
  if (c.state == Connection::State::kConnecting && c.ac != nullptr && now >= c.connectDeadline) {
    http::Error e = failure(c, "connect", "timed out");
    c.lastFailure = e;
    c.failedAt = now;
    drop(c, e);
  } else if (c.state == Connection::State::kReady && !c.sent.empty() && now >= c.sent.front().deadline) {
    drop(c, failure(c, "read", "timed out"));
  } else {
    armTimer(c);
  }
  resumeReady();
}

void RedisLoopClient::onReady(Connection& c, std::uint32_t what) {
  if (c.ac != nullptr && (what & (http::FdWatch::kReadable | http::FdWatch::kHangUp)) != 0) redisAsyncHandleRead(c.ac);
  if (c.ac != nullptr && (what & http::FdWatch::kWritable) != 0) redisAsyncHandleWrite(c.ac);
  resumeReady();
}

void RedisLoopClient::resumeReady() {
  // By index: a resumed request may send again (appending here) or end others' waits.
  for (std::size_t i = 0; i < ready_.size(); ++i) {
    Call* call = std::exchange(ready_[i], nullptr);
    if (call == nullptr) continue;
    call->inReady_ = false;
    call->handle_.resume();
  }
  ready_.clear();
}

void RedisLoopClient::addRead(void* data) {
  auto& c = *static_cast<Connection*>(data);
  c.watch.wantRead = true;
  (void)c.client->loop_.watch(c.watch);  // a failed update ends in the time-out
}

void RedisLoopClient::delRead(void* data) {
  auto& c = *static_cast<Connection*>(data);
  c.watch.wantRead = false;
  (void)c.client->loop_.watch(c.watch);
}

void RedisLoopClient::watchWrite(Connection& c, bool on) {
  c.watch.wantWrite = on;
  (void)loop_.watch(c.watch);  // a failed update ends in the time-out
}

void RedisLoopClient::addWrite(void* data) {
  auto& c = *static_cast<Connection*>(data);
  RedisLoopClient& client = *c.client;
  // A connect in progress and a write the socket did not take wait for EPOLLOUT;
  // commands of a ready connection wait for the round's flush.
  if (c.state != Connection::State::kReady || c.flushing) {
    client.watchWrite(c, true);
    return;
  }
  c.toFlush = true;
  if (!client.flush_.armed) {
    client.flush_.due = 0;  // due at once: the timers of this round
    client.loop_.arm(client.flush_);
  }
}

void RedisLoopClient::delWrite(void* data) {
  auto& c = *static_cast<Connection*>(data);
  c.toFlush = false;
  if (c.watch.wantWrite) c.client->watchWrite(c, false);
}

void RedisLoopClient::flush() {
  for (auto& c : connections_) {
    if (!c->toFlush) continue;
    c->toFlush = false;
    if (c->ac == nullptr || c->state != Connection::State::kReady) continue;
    c->flushing = true;
    redisAsyncHandleWrite(c->ac);  // may drop the connection: its calls then fail
    c->flushing = false;
  }
  resumeReady();
}

void RedisLoopClient::cleanup(void* data) {
  auto& c = *static_cast<Connection*>(data);
  RedisLoopClient& client = *c.client;
  client.loop_.unwatch(c.watch);
  redisAsyncContext* ac = std::exchange(c.ac, nullptr);
  if (c.dropping) return;
  // hiredis gave up on it (reset, end of stream, protocol error): every call on it fails.
  bool settingUp = c.state == Connection::State::kConnecting;
  http::Error e = client.failure(c, settingUp ? "connect" : "read",
                                 ac != nullptr && ac->err != 0 && ac->errstr != nullptr ? ac->errstr : "connection lost");
  if (settingUp) {
    c.lastFailure = e;
    c.failedAt = http::steadyNs();
  }
  client.drop(c, e);
}

}  // namespace stages
