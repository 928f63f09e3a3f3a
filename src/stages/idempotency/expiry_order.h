// The entries of one store shard in order of expiry, nearest first, entries
// that never expire last, equal expiries in the order they were added. The
// links live in the blocks themselves (AnswerBlock::earlier/later); beside
// them one map entry per distinct expiry marks where that expiry's run ends.
// Entries that share a lifetime arrive in expiry order, so adding one is
// appending it in constant time and no entry costs an allocation of its own.
// Not synchronised: the shard's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "stages/idempotency/answer_block.h"

namespace stages {

class ExpiryOrder {
 public:
  // Places block behind every entry whose expiry is not later than its own.
  void add(AnswerBlock& block);
  // Takes block (which must be in the order) out.
  void remove(AnswerBlock& block);
  // The entry nearest to expiry; null when empty.
  AnswerBlock* first() const { return first_; }
  bool empty() const { return first_ == nullptr; }

 private:
  static std::uint64_t rank(std::uint32_t expiry) { return expiry == 0 ? UINT64_MAX : expiry; }
  void linkAfter(AnswerBlock* before, AnswerBlock& block);

  AnswerBlock* first_ = nullptr;
  std::map<std::uint64_t, AnswerBlock*> lastOfRank_;  // the last entry of each expiry present
};

}  // namespace stages
