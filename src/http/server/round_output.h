// The log rule of a loop's round: the lines its requests logged are kept here
// and written, whole, one write per sink, before the loop sends any answer of
// the round (event_loop.cpp, the round's end). So a round of requests costs
// one log write, and no answer leaves before its line. One thread (the loop's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/line_sink.h"

namespace http::server {

class RoundOutput final : public LineKeeper {
 public:
  void keep(LineSink& sink, std::string_view line) override;
  // Writes every kept line; after it the round's answers may go.
  void writeLines();

 private:
  // One slot per sink seen (in practice one); strings keep their storage.
  std::vector<std::pair<LineSink*, std::string>> slots_;
  std::size_t used_ = 0;
};

}  // namespace http::server
