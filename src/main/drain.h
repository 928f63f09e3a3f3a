// Opt-in draining for rolling restarts (DRAIN_SECONDS). SIGTERM, SIGINT and
// SIGHUP are blocked in every thread and read from a signalfd by one watcher thread, so
// no work runs in a signal handler. On the first of them the server stops
// accepting and closes each connection after its next answer; the process
// then ends with status 0 once no connection is left, or at the time limit.
// Owns the signalfd and the watcher thread (stopped by the destructor).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "http/errors.h"
#include "http/server/server.h"

namespace main_ {

class Drain {
 public:
  // Blocks the three signals; call before any thread is started.
  explicit Drain(std::chrono::seconds limit);
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Watches for the signals and drains server on the first one.
  http::Error watch(http::Server& server);
  bool requested() const { return signal_.load() != 0; }
  // After serve() returned: waits for the connections (at most the limit from
  // the signal on) and writes the closing line to standard error.
  void finish(http::Server& server);

 private:
  const std::chrono::seconds limit_;
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::atomic<int> signal_{0};
  std::atomic<std::int64_t> signalledAt_{0};  // steady ns
  std::thread watcher_;
};

// "YYYY/MM/DD HH:MM:SS <text>" on standard error, in local time.
void stderrLine(const std::string& text);

}  // namespace main_
