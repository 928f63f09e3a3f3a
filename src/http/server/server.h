// The server engine: one event loop per CPU the process may run on, and the
// thread that calls serve() accepting for them (listener.h). Each connection
// belongs to the loop it was handed to, from accept to close (event_loop.h); a request whose chain waits parks
// with its connection, and work that really blocks runs on a small pool
// (blocking_pool.h) whose result is posted back to the owning loop.
//
// Start-up is one path: bind, print the banner, serve. Draining is an option
// of serving: drain() stops accepting, closes idle kept-alive connections at
// once, and every other connection closes after its next answer, which says
// "Connection: close".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "http/errors.h"
#include "http/limits.h"

namespace http {

class App;

namespace server {
class BlockingPool;
class EventLoop;
class Listener;
struct LoopShared;
}  // namespace server

class Server {
 public:
  // maxConnections: connections served at once; more are refused with 503.
  // timeouts: the documented defaults; tests shorten them.
  // bodyBudget: bytes all request bodies may hold together; tests shrink it.
  explicit Server(const App& app, int maxConnections = kMaxConnections, Timeouts timeouts = {},
                  std::size_t bodyBudget = kBodyBudget);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":port" (or "a.b.c.d:port") over IPv4; port 0 picks a free one.
  Error bind(std::string_view address);
  int port() const;
  // Accepts on the calling thread until the listener fails, stop() or
  // drain(); returns the failure. After a drain the loops go on serving the
  // open connections.
  Error serve();
  // Ends serving and the loops; safe from any thread.
  void stop();

  // Draining for a rolling restart; safe from any thread.
  void drain();
  bool draining() const;
  // Waits until no connection is open or deadline has passed; true when none is.
  bool waitDrained(std::chrono::steady_clock::time_point deadline) const;

  int openConnections() const;
  // What request bodies hold of the body budget now.
  std::size_t bodyBytesHeld() const;
  // The event loops serving.
  int workers() const { return loopCount_; }

 private:
  void joinLoops();
  Error acceptUntilShut();
  void handOver(int fd, std::uint32_t ip);

  const App& app_;
  std::unique_ptr<server::Listener> listener_;
  std::unique_ptr<server::BlockingPool> pool_;
  std::unique_ptr<server::LoopShared> shared_;
  std::vector<std::unique_ptr<server::EventLoop>> loops_;
  std::vector<std::thread> threads_;
  int loopCount_ = 0;
  std::size_t startedLoops_ = 0;  // set before accepting begins
  // What ends accepting: stop, a drain, or a loop's failure. Guarded by mutex_,
  // which also holds the loops back until all have started.
  std::mutex mutex_;
  bool stopped_ = false;
  bool drained_ = false;
  Error failed_;
};

}  // namespace http
