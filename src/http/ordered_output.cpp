/*
 * Collects a batch's log lines per sink and its answers per connection, then empties both in one
 * step under the caller's lock. The counters, not the vector sizes, say which entries are live;
 * entries beyond them are kept for their string storage.
 */
#include "http/ordered_output.h"

#include <mutex>

namespace http {
namespace {

thread_local OrderedOutput* tOutput = nullptr;

}  // namespace

OrderedOutput* OrderedOutput::current() { return tOutput; }

void OrderedOutput::setCurrent(OrderedOutput* output) { tOutput = output; }

void OrderedOutput::keepLine(LineSink& sink, std::string_view line) {
  std::lock_guard<Mutex> hold(lock_);
  for (std::size_t i = 0; i < lines_; ++i) {
    if (slots_[i].first == &sink) {
      slots_[i].second.append(line);
      return;
    }
  }
  if (lines_ == slots_.size()) slots_.emplace_back();
  slots_[lines_].first = &sink;
  slots_[lines_].second.assign(line);
  ++lines_;
}

void OrderedOutput::keepAnswer(OpenConnection* connection, Outcome outcome, std::string& bytes) {
  std::lock_guard<Mutex> hold(lock_);
  if (answers_ == kept_.size()) kept_.emplace_back();
  KeptAnswer& a = kept_[answers_++];
  a.connection = connection;
  a.outcome = outcome;
  a.bytes.swap(bytes);
  // After the swap this holds the reused entry's old contents, which must not leak into the next
  // answer.
  bytes.clear();
}

void OrderedOutput::releaseLocked(std::vector<KeptAnswer>& answers, std::size_t& n) {
  for (std::size_t i = 0; i < lines_; ++i) {
    slots_[i].first->writeLines(slots_[i].second);
    slots_[i].second.clear();
  }
  lines_ = 0;
  // Grows but never shrinks, so entries from n on are leftovers the caller must ignore.
  if (answers.size() < answers_) answers.resize(answers_);
  for (std::size_t i = 0; i < answers_; ++i) std::swap(answers[i], kept_[i]);
  n = answers_;
  answers_ = 0;
}

LineSink* OrderedOutput::handOffLocked(HandedAnswers& to) {
  if (lines_ != 1 || answers_ == 0) return nullptr;
  to.lines.swap(slots_[0].second);
  slots_[0].second.clear();
  lines_ = 0;
  if (to.answers.size() < answers_) to.answers.resize(answers_);
  for (std::size_t i = 0; i < answers_; ++i) std::swap(to.answers[i], kept_[i]);
  to.count = answers_;
  answers_ = 0;
  // Still valid although lines_ is 0: only the slot's text was moved out, not its sink pointer.
  return slots_[0].first;
}

}  // namespace http
