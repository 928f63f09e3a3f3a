/*
 * Joins lines by sink address; the first used_ slots belong to the current round, and writeLines()
 * resets that count.
 */
#include "http/server/round_output.h"

namespace http::server {

void RoundOutput::keep(LineSink& sink, std::string_view line) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (slots_[i].first == &sink) {
      slots_[i].second.append(line);
      return;
    }
  }
  // Slots past used_ are left from earlier rounds and are refilled before the vector grows.
  if (used_ == slots_.size()) slots_.emplace_back();
  slots_[used_].first = &sink;
  slots_[used_].second.assign(line);
  ++used_;
}

void RoundOutput::writeLines() {
  for (std::size_t i = 0; i < used_; ++i) {
    slots_[i].first->writeLines(slots_[i].second);
    slots_[i].second.clear();
  }
  used_ = 0;
}

}  // namespace http::server
