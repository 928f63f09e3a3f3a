#include "stages/access_log/batched_output.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "http/cpu_count.h"

namespace stages {
namespace {

// A write takes a few microseconds: waiting that long by spinning is cheaper
// than sleeping and being woken.
constexpr int kSpins = 2000;
// Batches one writer writes in a row before another writer takes over.
constexpr int kRounds = 3;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

BatchedOutput::BatchedOutput(Sink sink)
    : sink_(std::move(sink)), maxSpinners_(std::max(1, http::availableCpus() - 1)) {}

void BatchedOutput::write(std::string_view lines) {
  std::unique_lock<http::Mutex> hold(lock_);
  pending_.append(lines);
  const std::uint64_t mine = ++added_;
  for (;;) {
    if (written_.load(std::memory_order_acquire) >= mine) return;
    if (!writing_.load()) {
      // Every line after the last one written is pending, ours included.
      writeBatch(hold);
      return;
    }
    // Spinners leave a CPU to the writer; with more threads than CPUs, the
    // others sleep at once rather than take it from the writer.
    bool spin = spinners_.fetch_add(1) < maxSpinners_;
    hold.unlock();
    for (int i = 0; spin && i < kSpins && written_.load(std::memory_order_acquire) < mine && writing_.load();
         ++i)
      pause();
    spinners_.fetch_sub(1);
    // Written by the thread that writes on: no need for the lock again.
    if (written_.load(std::memory_order_acquire) >= mine) return;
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
  // Lines that came in during a write go out in the next one by the same
  // thread, a bounded number of times: their writers, spinning, need not take
  // the lock again nor hand the writing on.
  for (int round = 0; round < kRounds && !pending_.empty(); ++round) {
    batch_.swap(pending_);
    const std::uint64_t last = added_;
    writesAgain_ = round + 1 < kRounds;
    hold.unlock();
    sink_(batch_);
    batch_.clear();
    // Sleepers are woken at the end; spinners see this at once.
    written_.store(last, std::memory_order_release);
    hold.lock();
  }
  writesAgain_ = false;
  writing_.store(false);
  // Waiters whose lines came in meanwhile: one of them writes the next batch.
  if (sleepers_.load() > 0) written_cv_.notify_all();
}

}  // namespace stages
