/*
 * Runs the accepting side of the server and the life of its loop threads. After bind(), serve()
 * opens the loops, starts their threads and accepts on the caller's thread, while handOver()
 * counts each connection and gives it to a loop or refuses it. stop(), drain() and a failing loop
 * shut the listener, which brings acceptUntilShut() back; the flags under mutex_ keep it from
 * accepting again.
 */
#include "http/server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/cpu_count.h"
#include "http/server/blocking_pool.h"
#include "http/server/event_loop.h"
#include "http/server/listener.h"
#include "http/threads.h"
#include "http/trace_hooks.h"

namespace http {

Server::Server(const App& app, int maxConnections, Timeouts timeouts, std::size_t bodyBudget)
    : app_(app),
      listener_(std::make_unique<server::Listener>()),
      pool_(std::make_unique<server::BlockingPool>()),
      shared_(std::make_unique<server::LoopShared>(app, timeouts, std::max(maxConnections, 0), bodyBudget, *pool_)) {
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

std::size_t Server::bodyBytesHeld() const { return shared_->bodyBudget.held(); }

Error Server::serve() {
  if (listener_->fd() < 0) return makeError("failed to listen: not bound");
  for (auto& loop : loops_) {
    if (Error e = loop->open()) return e;
  }
  {
    // Held for the whole start, which orders it against stop(): a stop that came first leaves no
    // thread started, and a later one waits until the threads are in threads_, where joinLoops()
    // finds them.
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
        {
          std::lock_guard inner(mutex_);
          if (!failed_) failed_ = failed;
        }
        listener_->shut();  // ends the acceptor's accept()
      }, t);
      // Only a failure on the very first thread is an error. With 8 loops and a failure on the
      // sixth, serving goes on with 5.
      if (e) {
        if (threads_.empty()) return wrapError("failed to start an event loop", e);
        break;  // fewer loops than CPUs: the ones there are share the connections
      }
      threads_.push_back(std::move(t));
    }
    // Threads start in the order of loops_, so the running loops are its first startedLoops_
    // entries, and handOver() looks no further.
    startedLoops_ = threads_.size();
  }
  Error failed = acceptUntilShut();
  // Must come before the lock below, as stop() takes the same non-recursive mutex.
  if (failed) stop();
  std::lock_guard hold(mutex_);
  // A loop that fails shuts the listener, and acceptUntilShut() reports that as no error, so the
  // cause is taken from failed_.
  return failed_ ? failed_ : failed;
}

// The accepting thread: each new connection goes to the loop with the fewest.
Error Server::acceptUntilShut() {
  for (;;) {
    {
      std::lock_guard hold(mutex_);
      if (stopped_ || drained_ || failed_) return {};
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_->fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      handOver(fd, peer.sin_addr.s_addr);
      continue;
    }
    // Saved at once, since the calls below may change errno before the later tests.
    int error = errno;
    if (error == EINTR || server::isConnectionError(error)) continue;
    // If no client could be refused, the same error counts as a resource shortage below, and the
    // 100 ms pause keeps this loop from spinning on a client still pending.
    if (server::isDescriptorShortage(error) && listener_->refuseAtDescriptorLimit()) continue;
    if (server::isResourceShortage(error)) {
      sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    if (error == EAGAIN || error == ETIMEDOUT) {
      sleepFor(std::chrono::seconds(1));
      continue;
    }
    if (error == EINVAL || error == EBADF) return {};  // shut: a drain or a stop
    return makeError(std::string("accept tcp4: ") + std::strerror(error));
  }
}

void Server::handOver(int fd, std::uint32_t ip) {
  tracePoint(TracePoint::kAccept, nullptr, fd);
  // Adding before comparing reserves the place in one atomic step. With a limit of 2 and two open,
  // the sum is 3: the client is refused and its count taken back.
  if (shared_->connections.fetch_add(1) + 1 > shared_->maxConnections) {
    server::refuseAndClose(fd);
    shared_->connections.fetch_sub(1);
    return;
  }
  // At least one loop runs here, as serve() returns early otherwise. The strict comparison keeps
  // the earlier loop on a tie: loads 3, 1, 1 pick the second.
  server::EventLoop* least = loops_.front().get();
  for (std::size_t i = 1; i < startedLoops_; ++i) {
    if (loops_[i]->load() < least->load()) least = loops_[i].get();
  }
  least->adopt(fd, ip);
}

void Server::stop() {
  {
    std::lock_guard hold(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  listener_->shut();
  for (auto& loop : loops_) loop->stop();
}

void Server::joinLoops() {
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(mutex_);
    // Taken out under the lock but joined without it: a loop thread locks mutex_ to start and to
    // report a failure, so joining while holding it could deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void Server::drain() {
  // Raised first, so draining() is already true when serve() returns or a loop hears of the drain.
  shared_->draining.store(true);
  // accept() fails from now on, which ends serve() without an error.
  listener_->shut();
  for (auto& loop : loops_) loop->drain();
  std::lock_guard hold(mutex_);
  drained_ = true;
}

bool Server::waitDrained(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    // Tested before the deadline, so a deadline already past still gives true when nothing is
    // open.
    if (shared_->connections.load() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleepFor(std::chrono::milliseconds(10));
  }
}

}  // namespace http
