// The promise "no answer leaves before its log line" has one home: the event
// loop's round (server/round_output.h). A stage that logs hands its line to
// the thread's LineKeeper when there is one; the loop writes every line kept
// in a round, whole, before it sends any answer of that round. Outside a
// loop there is no keeper and lines are written at once, before the answer
// exists.
#pragma once

#include <string_view>

namespace http {

// Where lines go; called with whole lines only.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void writeLines(std::string_view lines) = 0;
};

class LineKeeper {
 public:
  // The calling thread's keeper, or nullptr.
  static LineKeeper* current();
  static void setCurrent(LineKeeper* keeper);

  // Keeps line for sink until the end of the round.
  virtual void keep(LineSink& sink, std::string_view line) = 0;

 protected:
  ~LineKeeper() = default;
};

}  // namespace http
