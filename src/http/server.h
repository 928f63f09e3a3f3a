// The listener and the workers. Accepted connections sit in one epoll set
// (EPOLLONESHOT); a pool of worker threads takes ready connections, a batch at
// a time, and serves each until it would block, then re-arms it. A batch's
// answers are sent together after the access-log lines of the whole batch are
// written in one go (see output_barrier.h): one log write and one epoll wait
// per batch instead of per request, and still no answer before its line.
// The pool starts with one worker per CPU the process may run on. A supervisor
// looks every few milliseconds: a worker stuck in one handler for longer has
// its finished answers sent and its waiting connections handed back to epoll,
// and when every worker is busy without progress one more worker starts (so a
// handler that blocks never holds up other connections for long); workers
// beyond the start size end when they stay idle. Growing only on a stall keeps
// the pool at the CPU count under plain load, where more threads only contend
// for the CPUs and the epoll set. Idle connections cost no thread and no read
// buffer. Every thread counts under the process's thread ceiling
// (thread_budget.h): at the ceiling, or when the system refuses a thread, the
// pool just does not grow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/errors.h"

namespace http {

class App;
class RequestContext;

inline constexpr int kMaxConnections = 262144;

class Server {
 public:
  // maxConnections: connections served at once; more are refused with 503.
  explicit Server(const App& app, int maxConnections = kMaxConnections);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":port" (or "a.b.c.d:port") over IPv4; port 0 picks a free one.
  Error bind(std::string_view address);
  int port() const { return port_; }
  // Accepts until the listener fails or stop() is called; returns the failure.
  Error serve();
  // Ends serve() and the workers; safe from any thread.
  void stop();

  // Convenience for start-up: bind, print the banner, serve.
  Error listenAndServe(std::string_view address);

  // Draining for a rolling restart (see server_drain.cpp); safe from any thread.
  // Stops accepting at once, so that serve() returns without an error; every
  // connection's next answer then carries "Connection: close".
  void drain();
  bool draining() const { return draining_.load(); }
  // Waits until no connection is open or deadline has passed; true when none is.
  bool waitDrained(std::chrono::steady_clock::time_point deadline) const;

  int openConnections() const { return connections_.load(); }
  int workers() const { return workers_.load(); }

 private:
  struct Connection;
  struct Worker;
  struct Answered;
  Error spawnWorker();
  void workerLoop();
  void superviseLoop();
  void serveBatch(Worker& w, RequestContext& ctx, std::string& scratch);
  void finish(Connection* c, Outcome outcome);
  void rescue(Worker& w);
  void accepted(int fd, const void* address);
  void closeConnection(Connection* c);

  const App& app_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  int minWorkers_ = 1;
  int maxConnections_ = kMaxConnections;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> draining_{false};  // read by the connections for their keep-alive decision
  std::atomic<int> workers_{0};
  std::atomic<int> busy_{0};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> turns_{0};  // finished serving turns: the supervisor's sign of progress
  std::mutex workersMutex_;  // guards workerList_ and the waits for workers to end and for stop
  std::vector<Worker*> workerList_;
  std::condition_variable workersDone_;
  std::condition_variable stopped_;
  std::thread supervisor_;
  std::mutex connectionsMutex_;  // guards the list of open connections
  std::list<std::unique_ptr<Connection>> openConnections_;
};

}  // namespace http
