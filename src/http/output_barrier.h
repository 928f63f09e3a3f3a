// Lines that must be out before the answers of the requests that made them are
// sent (the access log's). A server worker answers a batch of ready
// connections, keeps their answers and the lines in its barrier, writes the
// lines of the whole batch (one write per sink) and only then sends the
// answers. So a batch of requests costs one log write, and still no answer
// leaves before its line. Outside a worker (in-process tests, tools) there is
// no barrier and lines are written at once.
//
// The barrier's lock is the worker's: the worker and, when the worker stalls in
// a handler, the server's supervisor (which then writes the lines and sends the
// answers on its behalf) take it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/profiled_mutex.h"

namespace http {

// Where kept lines go; called with whole lines only, by one barrier at a time
// per flush, possibly from a thread other than the one that made them.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void writeLines(std::string_view lines) = 0;
};

class OutputBarrier {
 public:
  explicit OutputBarrier(Mutex& lock) : lock_(lock) {}
  OutputBarrier(const OutputBarrier&) = delete;
  OutputBarrier& operator=(const OutputBarrier&) = delete;

  // The calling thread's barrier, or nullptr.
  static OutputBarrier* current();
  // Installs (or with nullptr removes) the calling thread's barrier.
  static void setCurrent(OutputBarrier* barrier);

  // Keeps line for sink until the next flush; takes the lock.
  void defer(LineSink& sink, std::string_view line);
  // Writes every kept line, one sink call per sink; the caller holds the lock.
  void flushLocked();
  bool emptyLocked() const { return used_ == 0; }

 private:
  Mutex& lock_;
  // One slot per sink seen (in practice one); strings keep their storage.
  std::vector<std::pair<LineSink*, std::string>> slots_;
  std::size_t used_ = 0;
};

}  // namespace http
