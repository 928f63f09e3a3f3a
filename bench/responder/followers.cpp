/*
 * Parks threads on a condition variable and hands out wake-ups as counted tokens: a waker raises
 * asked_ under the lock, and a woken thread takes one off.
 */
#include "responder/followers.h"

#include <algorithm>

namespace http {

Followers::Woken Followers::wait(std::chrono::milliseconds timeout, const std::function<bool()>& still) {
  std::unique_lock hold(lock_);
  waiting_.fetch_add(1);
  Woken result = Woken::kNotNeeded;
  if (!stopped_ && still()) {
    bool asked = cv_.wait_for(hold, timeout, [this] { return asked_ > 0 || stopped_; });
    result = asked ? Woken::kAsked : Woken::kTimedOut;
    // A stop ends the wait without a token, so asked_ may be 0 here.
    if (asked_ > 0) --asked_;
  }
  waiting_.fetch_sub(1);
  return result;
}

bool Followers::wake(int count) {
  if (count <= 0 || waiting_.load() == 0) return false;
  std::lock_guard hold(lock_);
  // With two waiting and one already asked, wake(3) adds min(3, 2 - 1) = 1.
  int more = std::min(count, waiting_.load() - asked_);
  if (more <= 0) return asked_ > 0;
  asked_ += more;
  if (more == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();  // the ones not asked find no wake-up left and wait on
  }
  return true;
}

void Followers::wakeAll() {
  std::lock_guard hold(lock_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace http
