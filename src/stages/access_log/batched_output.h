// The access log's output lock: lines from many threads to one output, never
// interleaved, several lines per write when threads
// log at the same moment (group commit). A caller's line is added to the
// pending batch; the first caller that finds no write in progress takes the
// whole batch and hands it to the sink in one call, the others wait until a
// sink call holding their line has returned. So write() still returns only
// after its own line is out, lines never interleave and keep their order, and
// under load one system call carries the lines of several requests.
//
// Shared state: the pending batch, guarded by the batch lock; the sequence
// numbers of the last line added and the last line written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/profiled_mutex.h"

namespace stages {

class BatchedOutput {
 public:
  // sink writes a batch of whole lines; it is called by one thread at a time.
  using Sink = std::function<void(std::string_view lines)>;
  explicit BatchedOutput(Sink sink);
  BatchedOutput(const BatchedOutput&) = delete;
  BatchedOutput& operator=(const BatchedOutput&) = delete;

  // Returns once a sink call that held line has returned.
  void write(std::string_view line);

 private:
  // With the lock held: writes the pending batch, the lock released meanwhile.
  void writeBatch(std::unique_lock<http::Mutex>& hold);

  Sink sink_;
  http::Mutex lock_;  // guards pending_, writesAgain_ and added_
  std::condition_variable_any written_cv_;
  std::string pending_;
  bool writesAgain_ = false;  // the write in progress writes what is pending next
  std::string batch_;  // the batch in the sink; only the writing thread touches it
  std::uint64_t added_ = 0;
  std::atomic<bool> writing_{false};  // set and cleared under lock_; read by spinning waiters
  std::atomic<std::uint64_t> written_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<int> spinners_{0};  // callers spinning (or about to) for the write in progress
  const int maxSpinners_;         // the CPUs less one, at least one
};

}  // namespace stages
