#include "stages/monitor/published_text.h"

#include <algorithm>
#include <cstring>

namespace stages {

bool PublishedText::publish(std::string_view text) {
  if (text.size() > kCapacity) return false;
  std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  // The odd count is seen before any of the new bytes.
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i * sizeof(Word) < text.size(); ++i) {
    Word word = 0;
    std::memcpy(&word, text.data() + i * sizeof(Word), std::min(sizeof(Word), text.size() - i * sizeof(Word)));
    words_[i].store(word, std::memory_order_relaxed);
  }
  size_.store(text.size(), std::memory_order_relaxed);
  sequence_.store(sequence + 2, std::memory_order_release);
  return true;
}

void PublishedText::copyTo(std::string& out) const {
  for (;;) {
    std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) continue;  // a write is under way: a few stores long
    std::size_t size = std::min(size_.load(std::memory_order_relaxed), kCapacity);
    out.resize(size);
    for (std::size_t i = 0; i * sizeof(Word) < size; ++i) {
      Word word = words_[i].load(std::memory_order_relaxed);
      std::memcpy(out.data() + i * sizeof(Word), &word, std::min(sizeof(Word), size - i * sizeof(Word)));
    }
    // The bytes are read before the count is read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return;
  }
}

}  // namespace stages
