#include "http/body_budget.h"

#include <algorithm>

namespace http {
namespace {

// The smallest storage a body grows to: a trickled body does not regrow per byte.
constexpr std::size_t kFirstBodyCapacity = 4096;

}  // namespace

bool BodyBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

void BodyAllowance::setBudget(BodyBudget* budget) {
  release();
  budget_ = budget;
}

bool BodyAllowance::reserve(std::string& bytes, std::size_t size, std::size_t ceiling) {
  if (size <= bytes.capacity()) return true;
  std::size_t capacity = std::min(std::max({size, 2 * bytes.capacity(), kFirstBodyCapacity}), std::max(size, ceiling));
  // The new storage is charged whole while the old one is copied into it.
  if (budget_ != nullptr && !budget_->take(capacity)) return false;
  {
    // A fresh string: reserve() on a non-empty one may round the capacity up past what was charged.
    std::string grown;
    grown.reserve(capacity);
    grown.append(bytes);
    bytes.swap(grown);
  }
  release();
  charged_ = capacity;
  return true;
}

void BodyAllowance::release() {
  if (budget_ != nullptr && charged_ > 0) budget_->give(charged_);
  charged_ = 0;
}

}  // namespace http
