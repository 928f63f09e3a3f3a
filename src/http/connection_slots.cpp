/*
 * Hands each open connection a numbered slot and uses one atomic word per slot to decide which
 * thread may touch the connection. take() fills a slot, and eventData() packs its index and
 * generation into the number that an epoll event brings back to claim(). From there claim() and
 * release() move the word between idle, held and again by compare-and-swap, without the owner's
 * lock, until give() raises the generation and frees the index.
 */
#include "http/connection_slots.h"

#include <algorithm>

#include "http/open_connection.h"

namespace http {
namespace {

// The state fills the low two bits of the word and the generation the bits above: generation 3,
// held, is 3 * 4 + 1 = 13.
enum State : std::uint64_t { kIdle = 0, kHeld = 1, kAgain = 2 };

// The data word carries 40 bits of the generation and the slot's index + 1
// (0 is the stop event's).
constexpr int kIndexBits = 24;
constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << 40) - 1;

std::uint64_t word(std::uint64_t generation, State state) { return (generation & kGenerationMask) << 2 | state; }
std::uint64_t generationOf(std::uint64_t w) { return w >> 2; }
State stateOf(std::uint64_t w) { return static_cast<State>(w & 3); }

}  // namespace

// Rounds up to whole chunks: a capacity of 1500 gives (1500 + 1023) / 1024 = 2.
ConnectionSlots::ConnectionSlots(std::size_t capacity)
    : capacity_(std::min(capacity, kMostSlots)),
      chunkCount_((capacity_ + kChunk - 1) / kChunk),
      chunks_(std::make_unique<std::atomic<Slot*>[]>(chunkCount_)) {}

ConnectionSlots::~ConnectionSlots() = default;

bool ConnectionSlots::take(OpenConnection& c) {
  std::uint32_t index = 0;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    if (used_ == capacity_) return false;
    index = used_++;
    if (index % kChunk == 0) {
      owned_.push_back(std::make_unique<Slot[]>(kChunk));
      chunks_[index / kChunk].store(owned_.back().get(), std::memory_order_release);
    }
  }
  Slot* s = find(index);
  std::uint64_t w = s->word.load(std::memory_order_relaxed);
  // Held by the caller until it first parks the connection.
  s->word.store(word(generationOf(w), kHeld), std::memory_order_relaxed);
  s->connection = &c;
  c.slot = index;
  c.generation = generationOf(w);
  return true;
}

std::uint64_t ConnectionSlots::eventData(const OpenConnection& c) {
  // Slot 5 at generation 3 gives 3 << 24 | 6; claim() takes the 1 off again.
  return c.generation << kIndexBits | (std::uint64_t{c.slot} + 1);
}

void ConnectionSlots::give(OpenConnection& c) {
  Slot* s = find(c.slot);
  // An event still on its way names the old generation and is dropped.
  s->word.store(word(c.generation + 1, kHeld), std::memory_order_release);
  s->connection = nullptr;
  free_.push_back(c.slot);
}

OpenConnection* ConnectionSlots::claim(std::uint64_t data) {
  std::uint64_t index = data & ((std::uint64_t{1} << kIndexBits) - 1);
  Slot* s = index == 0 ? nullptr : find(static_cast<std::uint32_t>(index - 1));
  if (s == nullptr) return nullptr;
  std::uint64_t generation = data >> kIndexBits;
  std::uint64_t w = s->word.load(std::memory_order_acquire);
  for (;;) {
    // Once the state is again, the holder already has to look once more, so a further event adds
    // nothing.
    if (generationOf(w) != generation || stateOf(w) == kAgain) return nullptr;
    State next = stateOf(w) == kIdle ? kHeld : kAgain;
    if (s->word.compare_exchange_weak(w, word(generation, next), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return next == kHeld ? s->connection : nullptr;
    }
  }
}

bool ConnectionSlots::release(const OpenConnection& c) {
  Slot* s = find(c.slot);
  std::uint64_t held = word(c.generation, kHeld);
  // The strong form is needed: a spurious failure would be taken for an event that came in.
  if (s->word.compare_exchange_strong(held, word(c.generation, kIdle), std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
    return true;
  }
  s->word.store(word(c.generation, kHeld), std::memory_order_relaxed);
  return false;
}

ConnectionSlots::Slot* ConnectionSlots::find(std::uint32_t index) const {
  std::size_t chunk = index / kChunk;
  if (chunk >= chunkCount_) return nullptr;
  Slot* base = chunks_[chunk].load(std::memory_order_acquire);
  return base == nullptr ? nullptr : base + index % kChunk;
}

}  // namespace http
