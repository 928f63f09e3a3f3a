#include "stages/idempotency/answer_index.h"

#include <bit>
#include <cstdint>
#include <utility>

namespace stages {
namespace {

constexpr std::size_t kFirstSlots = 16;
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "home() takes the top bits of 64");

}  // namespace

std::size_t AnswerIndex::slotOf(std::string_view key, std::size_t hash) const {
  if (slots_.empty()) return 0;  // slots_.size(): absent
  for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
    const Slot& slot = slots_[i];
    // At most half full, so a free slot ends every probe.
    if (!slot.block) return slots_.size();
    if (slot.hash == hash && slot.block->key() == key) return i;
  }
}

AnswerBlock* AnswerIndex::find(std::string_view key, std::size_t hash) const {
  std::size_t i = slotOf(key, hash);
  return i < slots_.size() ? slots_[i].block.get() : nullptr;
}

void AnswerIndex::insert(AnswerBlockPtr block, std::size_t hash) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  placeGrown(Slot{hash, std::move(block)});
  ++size_;
}

void AnswerIndex::placeGrown(Slot&& slot) {
  std::size_t i = home(slot.hash);
  while (slots_[i].block) i = (i + 1) & mask();
  slots_[i] = std::move(slot);
}

void AnswerIndex::grow() {
  std::size_t n = slots_.empty() ? kFirstSlots : slots_.size() * 2;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n));
  shift_ = 64 - std::countr_zero(n);
  for (Slot& slot : old) {
    if (slot.block) placeGrown(std::move(slot));
  }
}

AnswerBlockPtr AnswerIndex::take(std::string_view key, std::size_t hash) {
  std::size_t hole = slotOf(key, hash);
  if (hole >= slots_.size()) return {};
  AnswerBlockPtr taken = std::move(slots_[hole].block);
  --size_;
  // Shifts back each later entry of the run that may move into the hole
  // without passing its home slot, so that no probe meets a free slot early.
  for (std::size_t j = (hole + 1) & mask(); slots_[j].block; j = (j + 1) & mask()) {
    if (((j - home(slots_[j].hash)) & mask()) >= ((j - hole) & mask())) {
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
  }
  return taken;
}

}  // namespace stages
