/*
 * Passes work through one queue to threads looping in run(), with a mutex guarding the shared
 * state but released while work runs. submit() compares idle threads with queued work to choose
 * between waking a thread and starting one. A thread that ends from idleness leaves its id for a
 * later submit() to join; after stop() begins, stop() does the joining.
 */
#include "http/server/blocking_pool.h"

#include <algorithm>
#include <chrono>

#include "http/thread_budget.h"
#include "http/threads.h"

namespace http::server {
namespace {

// Threads kept when idle, and how long the others wait for work before ending.
constexpr std::size_t kKeptIdle = 2;
constexpr auto kIdleEnd = std::chrono::seconds(10);

}  // namespace

bool BlockingPool::submit(std::function<void()> work) {
  std::unique_lock hold(mutex_);
  if (stopping_) return false;
  // Threads that ended are joined here, so their handles do not pile up.
  for (std::thread::id id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  ended_.clear();
  // Queued work already claims idle threads: with 2 idle and 1 queued a thread is reused, with 2
  // queued another is started.
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(work));
    ready_.notify_one();
    return true;
  }
  std::thread t;
  if (spawnJoinable("http-blocking", [this] { run(); }, t)) return false;
  ++live_;
  threads_.push_back(std::move(t));
  queue_.push_back(std::move(work));
  return true;
}

void BlockingPool::run() {
  std::unique_lock hold(mutex_);
  for (;;) {
    ++idle_;
    bool woken = ready_.wait_for(hold, kIdleEnd, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!woken) {
      if (live_ > kKeptIdle) break;
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    ThreadBudget::process().holdBlocking();
    work();
    // Destroys the work's captures outside the lock and before endBlocking().
    work = nullptr;
    ThreadBudget::process().endBlocking();
    hold.lock();
  }
  --live_;
  if (!stopping_) ended_.push_back(std::this_thread::get_id());
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
    queue_.clear();
    // Taken out so the joins run unlocked: each thread needs mutex_ again to leave run().
    threads.swap(threads_);
    ready_.notify_all();
  }
  for (std::thread& t : threads) t.join();
}

std::size_t BlockingPool::threads() {
  std::lock_guard hold(mutex_);
  return live_;
}

}  // namespace http::server
