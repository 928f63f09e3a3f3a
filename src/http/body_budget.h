// The memory that request bodies may hold, all connections of a server
// together (one server per process). A body is charged before its storage
// grows and gives its share back when it is freed, so the sum of the bodies
// held never passes the budget: a body that would pass it is refused (503)
// instead of being read on.
//
// Shared state: BodyBudget's count is one atomic word, changed by
// compare-and-swap from every loop; no lock. A BodyAllowance belongs to one
// connection and is touched only by the thread that owns it.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes bytes of the budget; false, taking nothing, when they do not fit.
  bool take(std::size_t bytes);
  void give(std::size_t bytes);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// One body's share of a budget: exactly the capacity of the storage it grows.
// Without a budget (tests over bytes in memory) growth is unbounded.
class BodyAllowance {
 public:
  BodyAllowance() = default;
  ~BodyAllowance() { release(); }
  BodyAllowance(const BodyAllowance&) = delete;
  BodyAllowance& operator=(const BodyAllowance&) = delete;

  void setBudget(BodyBudget* budget);
  // Makes room in bytes for at least `size` bytes, growing geometrically up
  // to `ceiling`. The new storage is charged whole before it is made and the
  // old one given back once copied; false, leaving bytes as they were, when
  // the budget has no room for the new storage.
  bool reserve(std::string& bytes, std::size_t size, std::size_t ceiling);
  // Gives the share back; the caller frees the storage it covered.
  void release();
  std::size_t charged() const { return charged_; }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t charged_ = 0;
};

}  // namespace http
