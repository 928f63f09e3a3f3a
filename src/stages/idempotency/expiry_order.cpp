#include "stages/idempotency/expiry_order.h"

#include <iterator>

namespace stages {

void ExpiryOrder::add(AnswerBlock& block) {
  std::uint64_t r = rank(block.expiry);
  // Mostly the latest expiry, already present: found without a search.
  auto run = lastOfRank_.end();
  if (!lastOfRank_.empty() && std::prev(run)->first == r) {
    --run;
  } else {
    run = lastOfRank_.find(r);
  }
  if (run != lastOfRank_.end()) {
    linkAfter(run->second, block);
    run->second = &block;
    return;
  }
  // With runs 10 and 30 present, a block of expiry 20 links behind the last block of 10.
  run = lastOfRank_.emplace_hint(lastOfRank_.lower_bound(r), r, &block);
  linkAfter(run == lastOfRank_.begin() ? nullptr : std::prev(run)->second, block);
}

void ExpiryOrder::remove(AnswerBlock& block) {
  // Only the last entry of its run is marked: the one whose later neighbour
  // expires otherwise. The map is searched for that one alone.
  if (block.later == nullptr || block.later->expiry != block.expiry) {
    auto run = lastOfRank_.find(rank(block.expiry));
    if (run != lastOfRank_.end() && run->second == &block) {
      if (block.earlier != nullptr && block.earlier->expiry == block.expiry) {
        run->second = block.earlier;
      } else {
        lastOfRank_.erase(run);
      }
    }
  }
  (block.earlier != nullptr ? block.earlier->later : first_) = block.later;
  if (block.later != nullptr) block.later->earlier = block.earlier;
  block.earlier = block.later = nullptr;
}

void ExpiryOrder::linkAfter(AnswerBlock* before, AnswerBlock& block) {
  block.earlier = before;
  block.later = before != nullptr ? before->later : first_;
  (before != nullptr ? before->later : first_) = &block;
  if (block.later != nullptr) block.later->earlier = &block;
}

}  // namespace stages
