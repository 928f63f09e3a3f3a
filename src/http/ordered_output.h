// The one home of the promise "no answer leaves before its log line".
//
// A server worker serves a batch of ready connections. Whatever is to be
// logged for them (the access log's lines) and the answers' bytes are handed
// to the worker's OrderedOutput; releasing it writes every kept line first
// (one write per sink) and only then hands the answers over for sending. So a
// batch of requests costs one log write, and still no answer leaves before
// its line. Callers only hand it work: keepLine, keepAnswer, releaseLocked.
//
// Outside a worker (in-process tests, tools) there is no OrderedOutput and
// lines are written at once, before the answer exists.
//
// Its lock is the worker's: the worker and, when the worker stalls in a
// handler, the server's supervisor (which then releases on its behalf) take it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "http/profiled_mutex.h"

namespace http {

struct OpenConnection;

// Where kept lines go; called with whole lines only, by one OrderedOutput at a
// time per release, possibly from a thread other than the one that made them.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void writeLines(std::string_view lines) = 0;
};

// One connection's answers of a batch, and whether it stays open after them.
struct KeptAnswer {
  OpenConnection* connection = nullptr;
  Outcome outcome = Outcome::kPark;
  std::string bytes;
};

class OrderedOutput {
 public:
  explicit OrderedOutput(Mutex& lock) : lock_(lock) {}
  OrderedOutput(const OrderedOutput&) = delete;
  OrderedOutput& operator=(const OrderedOutput&) = delete;

  // The calling thread's output, or nullptr.
  static OrderedOutput* current();
  // Installs (or with nullptr removes) the calling thread's output.
  static void setCurrent(OrderedOutput* output);

  // Keeps line for sink until the next release; takes the lock.
  void keepLine(LineSink& sink, std::string_view line);
  // Keeps a connection's answer bytes (taken from bytes, which is left empty
  // with some reusable storage); takes the lock.
  void keepAnswer(OpenConnection* connection, Outcome outcome, std::string& bytes);
  // Writes every kept line, then moves the kept answers into answers[0, n) for
  // the caller to send. The caller holds the lock.
  void releaseLocked(std::vector<KeptAnswer>& answers, std::size_t& n);
  bool emptyLocked() const { return lines_ == 0 && answers_ == 0; }

 private:
  Mutex& lock_;
  // One slot per sink seen (in practice one); strings keep their storage.
  std::vector<std::pair<LineSink*, std::string>> slots_;
  std::size_t lines_ = 0;
  std::vector<KeptAnswer> kept_;
  std::size_t answers_ = 0;
};

}  // namespace http
