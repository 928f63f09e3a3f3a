#include "http/server/server.h"

#include <algorithm>

#include "http/cpu_count.h"
#include "http/server/blocking_pool.h"
#include "http/server/event_loop.h"
#include "http/server/listener.h"
#include "http/threads.h"

namespace http {

Server::Server(const App& app, int maxConnections, Timeouts timeouts)
    : app_(app),
      listener_(std::make_unique<server::Listener>()),
      pool_(std::make_unique<server::BlockingPool>()),
      shared_(std::make_unique<server::LoopShared>(app, timeouts, std::max(maxConnections, 0), *listener_, *pool_)) {
  loopCount_ = availableCpus();
  for (int i = 0; i < loopCount_; ++i) loops_.push_back(std::make_unique<server::EventLoop>(*shared_));
}

Server::~Server() {
  stop();
  joinLoops();
  // The pool's work may post to the loops: it ends before they go.
  pool_->stop();
  loops_.clear();
}

Error Server::bind(std::string_view address) { return listener_->bind(address); }

int Server::port() const { return listener_->port(); }

bool Server::draining() const { return shared_->draining.load(); }

int Server::openConnections() const { return shared_->connections.load(); }

Error Server::serve() {
  if (listener_->fd() < 0) return makeError("failed to listen: not bound");
  for (auto& loop : loops_) {
    if (Error e = loop->open()) return e;
  }
  {
    std::lock_guard hold(mutex_);
    if (stopped_) return {};
    for (auto& loop : loops_) {
      server::EventLoop* l = loop.get();
      std::thread t;
      Error e = spawnJoinable("http-loop", [this, l] {
        // Serving begins once every loop has started: held until serve() lets go.
        { std::lock_guard start(mutex_); }
        Error failed = l->run();
        if (!failed) return;
        std::lock_guard inner(mutex_);
        if (!failed_) failed_ = failed;
        ended_.notify_all();
      }, t);
      if (e) {
        if (threads_.empty()) return wrapError("failed to start an event loop", e);
        break;  // fewer loops than CPUs: the ones there are share the connections
      }
      threads_.push_back(std::move(t));
    }
  }
  std::unique_lock hold(mutex_);
  ended_.wait(hold, [this] { return stopped_ || drained_ || failed_; });
  Error failed = failed_;
  hold.unlock();
  if (failed) stop();
  return failed;
}

void Server::stop() {
  {
    std::lock_guard hold(mutex_);
    if (stopped_) return;
    stopped_ = true;
    ended_.notify_all();
  }
  listener_->shut();
  for (auto& loop : loops_) loop->stop();
}

void Server::joinLoops() {
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void Server::drain() {
  shared_->draining.store(true);
  // accept() fails from now on, which each loop takes as the end of accepting.
  listener_->shut();
  for (auto& loop : loops_) loop->drain();
  std::lock_guard hold(mutex_);
  drained_ = true;
  ended_.notify_all();
}

bool Server::waitDrained(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (shared_->connections.load() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleepFor(std::chrono::milliseconds(10));
  }
}

}  // namespace http
