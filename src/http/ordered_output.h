// The one home of the promise "no answer leaves before its log line".
//
// A server worker serves a batch of ready connections. Whatever is to be
// logged for them (the access log's lines) and the answers' bytes are handed
// to the worker's OrderedOutput; releasing it writes every kept line first
// (one write per sink) and only then hands the answers over for sending. So a
// batch of requests costs one log write, and still no answer leaves before
// its line. Callers only hand it work: keepLine, keepAnswer, releaseLocked.
//
// A batch whose lines all go to one sink is handed off instead (handOffLocked):
// lines and answers go together to the sink, which sends the answers once the
// lines are out, possibly on the thread of a write already in progress, so the
// worker goes back to its connections instead of waiting for that write.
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

// What runs once handed lines are out, on the thread that wrote them.
class AfterLines {
 public:
  virtual void linesWritten() = 0;
  AfterLines* nextAfter = nullptr;  // the writer's queue; only the sink touches it while handed

 protected:
  ~AfterLines() = default;
};

// Where kept lines go; called with whole lines only, by one OrderedOutput at a
// time per release, possibly from a thread other than the one that made them.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void writeLines(std::string_view lines) = 0;
  // Writes lines, then runs after.linesWritten() exactly once. May return
  // before, when the thread of a write in progress takes the lines on; lines
  // is copied before it returns.
  virtual void writeLinesThen(std::string_view lines, AfterLines& after) {
    writeLines(lines);
    after.linesWritten();
  }
};

// One connection's answers of a batch, and whether it stays open after them.
struct KeptAnswer {
  OpenConnection* connection = nullptr;
  Outcome outcome = Outcome::kPark;
  std::string bytes;
};

// A batch's lines and answers handed off together; linesWritten() (the
// server's) sends the answers.
class HandedAnswers : public AfterLines {
 public:
  std::string lines;
  std::vector<KeptAnswer> answers;  // [0, count) are this batch's; storage is reused
  std::size_t count = 0;

 protected:
  ~HandedAnswers() = default;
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
  // When every kept line is for one sink and an answer is kept: moves lines
  // and answers into to and returns the sink, for
  // sink->writeLinesThen(to.lines, to) once the lock is released. Else nothing
  // moves and it returns nullptr: use releaseLocked. The caller holds the lock.
  LineSink* handOffLocked(HandedAnswers& to);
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
