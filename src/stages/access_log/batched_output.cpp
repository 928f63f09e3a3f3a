#include "stages/access_log/batched_output.h"

#include <mutex>

namespace stages {
namespace {

// A write takes a few microseconds: waiting that long by spinning is cheaper
// than sleeping and being woken.
constexpr int kSpins = 2000;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void BatchedOutput::write(std::string_view line) {
  std::unique_lock<http::Mutex> hold(lock_);
  pending_.append(line);
  const std::uint64_t mine = ++added_;
  for (;;) {
    if (written_.load(std::memory_order_acquire) >= mine) return;
    if (!writing_.load()) {
      // Every line after the last one written is pending, ours included.
      writeBatch(hold);
      continue;
    }
    // One caller spins at a time; with more threads than CPUs, more spinners would
    // only take the CPU from the writer.
    bool spin = !spinning_.exchange(true);
    hold.unlock();
    for (int i = 0; spin && i < kSpins && written_.load(std::memory_order_acquire) < mine && writing_.load();
         ++i)
      pause();
    if (spin) spinning_.store(false);
    hold.lock();
    if (written_.load(std::memory_order_acquire) >= mine || !writing_.load()) continue;
    sleepers_.fetch_add(1);
    written_cv_.wait(
        hold, [&] { return written_.load(std::memory_order_acquire) >= mine || !writing_.load(); });
    sleepers_.fetch_sub(1);
  }
}

void BatchedOutput::writeBatch(std::unique_lock<http::Mutex>& hold) {
  writing_.store(true);
  batch_.swap(pending_);
  const std::uint64_t last = added_;
  hold.unlock();
  sink_(batch_);
  batch_.clear();
  hold.lock();
  written_.store(last, std::memory_order_release);
  writing_.store(false);
  // Waiters whose lines came in meanwhile: one of them writes the next batch.
  if (sleepers_.load() > 0) written_cv_.notify_all();
}

}  // namespace stages
