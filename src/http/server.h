// The listener and the workers, in three files by job:
// - acceptor.cpp: accepts connections, refuses those beyond the limit with
//   503, and keeps one descriptor in reserve so that it can still refuse at the
//   open-files limit;
// - worker_pool.cpp: the epoll set and the worker pool with its supervisor;
// - socket_output.{h,cpp}: answers the socket does not take at once, sent on
//   writability, with back-pressure;
// - remote_wait.{h,cpp}: a worker about to wait on a remote peer lets another
//   take over the epoll set.
//
// Accepted connections sit in one edge-triggered epoll set from accept to
// close; a pool of worker threads claims ready connections (connection_slots.h),
// a batch at a time, serves each until it would block, then lets it go. A
// batch is small when there is little to share: one connection while another
// worker waits for work (the kernel wakes that one for the rest), else about
// half of each worker's share of the open connections, at most 16; so at low
// concurrency the batch does not become a queue in front of idle workers.
// Idle workers beyond the connections outside a turn wait beside the epoll
// set (followers.h), so that the worker that just answered is the one the
// next request wakes.
// Nothing a worker does waits for a client: a
// partial head or body stays with its connection, and an answer the socket
// does not take stays in its SocketOutput. A batch's answers are sent after the
// access-log lines of the whole batch are written (see ordered_output.h); when
// another worker is writing lines, it takes the batch's lines and answers on
// and this worker goes back to epoll.
// The pool starts with one worker per CPU the process may run on. While
// workers serve, a supervisor looks every few milliseconds: a worker stuck in
// one handler for longer has its finished answers sent and its waiting
// connections handed back to epoll, and when every worker is busy without
// progress one more worker starts (so a handler that blocks never holds up
// other connections for long); workers beyond the start size end when they
// stay idle. A worker about to wait on a remote peer has another start at once
// when none is idle (remote_wait.h). The supervisor also ends connections
// whose time-out passed (limits.h), at the earliest deadline. Without traffic
// it sleeps until a turn begins or that deadline comes. Idle connections cost no thread and no read
// buffer. Every thread counts under the process's thread ceiling
// (thread_budget.h): at the ceiling, or when the system refuses a thread, the
// pool just does not grow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/cache_line.h"
#include "http/connection_slots.h"
#include "http/errors.h"
#include "http/followers.h"
#include "http/limits.h"
#include "http/ordered_output.h"

namespace http {

class App;
class RequestContext;
struct OpenConnection;

class Server {
 public:
  // maxConnections: connections served at once; more are refused with 503.
  // timeouts: the documented defaults; tests shorten them.
  explicit Server(const App& app, int maxConnections = kMaxConnections, Timeouts timeouts = {});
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
  struct Worker;
  struct HandedBatch;
  // acceptor.cpp
  void accepted(int fd, const void* address);
  bool refuseAtDescriptorLimit();
  // worker_pool.cpp
  Error spawnWorker();
  void workerLoop();
  void superviseLoop();
  std::uint64_t finishedTurns() const;
  bool sleepUntilWork(std::unique_lock<std::mutex>& lock, std::int64_t scanFloor);
  void wakeSupervisor();
  void lowerNextScan(std::int64_t due);
  int batchSize() const;
  int idleTimeout(std::chrono::steady_clock::time_point& idleUntil, bool interrupted) const;
  bool pollerSurplus() const;
  void askForPoller();
  void serveBatch(Worker& w, RequestContext& ctx, std::string& scratch);
  void serveOne(Worker& w, OpenConnection* c, RequestContext& ctx, std::string& scratch, std::string& out);
  void release(Worker& w);
  void deliver(KeptAnswer& answer, std::int64_t now);
  void rearm(OpenConnection* c, std::int64_t now, bool recheck = false);
  bool park(OpenConnection* c, std::uint32_t events, bool recheck);
  void rescue(Worker& w);
  std::int64_t expireOverdue(std::int64_t now);
  // server.cpp
  void closeConnection(OpenConnection* c);
  // remote_wait.cpp
  friend void beforeRemoteWait();
  void remoteWaitBegins();

  const App& app_;
  const Timeouts timeouts_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int reserveFd_ = -1;  // kept open to be given up at the open-files limit
  int port_ = 0;
  int minWorkers_ = 1;
  int maxConnections_ = kMaxConnections;
  // Read on every turn, written seldom under a steady load.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> draining_{false};  // read by the connections for their keep-alive decision
  std::atomic<int> workers_{0};
  std::atomic<int> connections_{0};
  // The supervisor sleeps without a tick: a worker beginning a turn wakes it.
  std::atomic<bool> supervisorAsleep_{false};
  // When the supervisor next looks for overdue connections (steady ns): the
  // earliest deadline it saw, lowered by whoever parks a connection due sooner.
  std::atomic<std::int64_t> nextScan_{0};
  // Written by every worker on every turn and wait.
  alignas(kCacheLine) std::atomic<int> busy_{0};
  std::atomic<int> polling_{0};  // workers inside epoll_wait
  alignas(kCacheLine) Followers followers_;  // idle workers beyond the pollers needed
  // Guards workerList_, turnsOfEnded_, and the waits for workers to end and of the supervisor.
  alignas(kCacheLine) std::mutex workersMutex_;
  std::vector<Worker*> workerList_;
  std::uint64_t turnsOfEnded_ = 0;  // the finished turns of workers that ended
  std::condition_variable workersDone_;
  std::condition_variable stopped_;  // the supervisor's wait: stop, a turn begun, a sooner deadline
  std::thread supervisor_;
  std::mutex connectionsMutex_;  // guards the list of open connections and the taking and giving of slots
  std::list<std::unique_ptr<OpenConnection>> openConnections_;
  ConnectionSlots slots_;
};

}  // namespace http
