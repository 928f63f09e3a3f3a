// One computation shared by the callers that ask for it at the same time: the
// first caller computes, and callers that ask while it runs wait for that
// result and receive it too, so the work done does not grow with the number
// of callers. A wait holds the caller's thread, so at most maxWaiters wait,
// each for at most waitLimit; a caller beyond them, or whose wait ran out,
// gets nothing (nullptr) and should be told to come back.
//
// Shared state: running_, round_, waiters_ and last_, guarded by mutex_; the
// computation runs outside it. last_ is kept only while callers wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace stages::pprof {

template <class T>
class SingleFlight {
 public:
  explicit SingleFlight(int maxWaiters = 8,
                        std::chrono::milliseconds waitLimit = std::chrono::seconds(10))
      : maxWaiters_(maxWaiters), waitLimit_(waitLimit) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // compute's result, or that of the computation already running; nullptr
  // when there is no room to wait, the wait ran out, or compute threw (the
  // exception goes to the caller that ran it).
  template <class Compute>
  std::shared_ptr<const T> share(Compute&& compute) {
    std::unique_lock lock(mutex_);
    if (running_) return wait(lock);
    running_ = true;
    lock.unlock();
    // Publishes on every way out, a throwing compute included, so no later
    // caller waits for a computation that has ended.
    struct Publish {
      SingleFlight& flight;
      std::shared_ptr<const T> result;
      ~Publish() { flight.publish(std::move(result)); }
    } publish{*this, nullptr};
    publish.result = std::make_shared<const T>(compute());
    return publish.result;
  }

  int waiters() {
    std::lock_guard lock(mutex_);
    return waiters_;
  }

 private:
  std::shared_ptr<const T> wait(std::unique_lock<std::mutex>& lock) {
    if (waiters_ >= maxWaiters_) return nullptr;
    const std::uint64_t round = round_;
    ++waiters_;
    bool finished = done_.wait_for(lock, waitLimit_, [&] { return round_ != round; });
    std::shared_ptr<const T> result = finished ? last_ : nullptr;
    if (--waiters_ == 0) last_.reset();
    return result;
  }

  void publish(std::shared_ptr<const T> result) {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      ++round_;
      if (waiters_ > 0) last_ = std::move(result);
    }
    done_.notify_all();
  }

  const int maxWaiters_;
  const std::chrono::milliseconds waitLimit_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  std::uint64_t round_ = 0;  // computations finished
  int waiters_ = 0;
  std::shared_ptr<const T> last_;
};

}  // namespace stages::pprof
