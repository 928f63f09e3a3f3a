// The entries of one store shard by key: an open-addressing table (linear
// probing, at most half full, deletion by shifting back) of the blocks it
// owns, each slot with its key's hash. A slot holds no node of its own, so an
// entry costs the one allocation of its block, and a look-up of an absent key
// mostly ends within the cache line of its home slot.
// Not synchronised: the shard's lock guards it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "stages/idempotency/answer_block.h"

namespace stages {

class AnswerIndex {
 public:
  // The block of key (whose hash is given); null when absent.
  AnswerBlock* find(std::string_view key, std::size_t hash) const;
  // Adds block under its key, which must be absent.
  void insert(AnswerBlockPtr block, std::size_t hash);
  // Takes the block of key out and hands it back; empty when absent.
  AnswerBlockPtr take(std::string_view key, std::size_t hash);
  std::size_t size() const { return size_; }
  // Starts loading the slot where a look-up of hash begins, so that a miss
  // there overlaps with other work.
  void prefetch(std::size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)]);
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    AnswerBlockPtr block;  // empty: a free slot
  };

  // The slot where a hash's probe starts: the hash's top bits, after
  // mixing, since the store picks the shard by the hash too.
  std::size_t home(std::size_t hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> shift_; }
  std::size_t mask() const { return slots_.size() - 1; }
  // The slot holding key, or slots_.size() when absent.
  std::size_t slotOf(std::string_view key, std::size_t hash) const;
  void grow();
  void placeGrown(Slot&& slot);

  std::vector<Slot> slots_;  // a power of two long, or empty
  std::size_t size_ = 0;
  int shift_ = 64;
};

}  // namespace stages
