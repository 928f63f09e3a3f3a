/*
 * Gathers lines into one string per sink and writes them out on flush, in the order the sinks were
 * first used. Each thread finds its own barrier through a thread-local pointer.
 */
#include "http/output_barrier.h"

#include <mutex>

namespace http {
namespace {

thread_local OutputBarrier* tBarrier = nullptr;

}  // namespace

OutputBarrier* OutputBarrier::current() {
  return tBarrier;
}
void OutputBarrier::setCurrent(OutputBarrier* barrier) {
  tBarrier = barrier;
}

void OutputBarrier::defer(LineSink& sink, std::string_view line) {
  std::lock_guard<Mutex> hold(lock_);
  for (std::size_t i = 0; i < used_; ++i) {
    if (slots_[i].first == &sink) {
      slots_[i].second.append(line);
      return;
    }
  }
  if (used_ == slots_.size()) slots_.emplace_back();
  slots_[used_].first = &sink;
  slots_[used_].second.assign(line);
  ++used_;
}

void OutputBarrier::flushLocked() {
  for (std::size_t i = 0; i < used_; ++i) {
    slots_[i].first->writeLines(slots_[i].second);
    // Clearing keeps the string's capacity, and the slot stays in the vector for defer() to
    // reassign.
    slots_[i].second.clear();
  }
  used_ = 0;
}

}  // namespace http
