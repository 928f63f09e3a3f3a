#include "stages/monitor/published_text.h"

#include <algorithm>
#include <cstring>

namespace stages {

bool PublishedText::publish(std::string_view text) {
  if (text.size() > kCapacity) return false;
  std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  // Release stores (no fences, which the thread sanitizer does not model): a
  // reader that sees one new word also sees the odd count before it.
  for (std::size_t i = 0; i * sizeof(Word) < text.size(); ++i) {
    Word word = 0;
    std::memcpy(&word, text.data() + i * sizeof(Word), std::min(sizeof(Word), text.size() - i * sizeof(Word)));
    words_[i].store(word, std::memory_order_release);
  }
  size_.store(text.size(), std::memory_order_release);
  sequence_.store(sequence + 2, std::memory_order_release);
  return true;
}

void PublishedText::copyTo(std::string& out) const {
  for (;;) {
    std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) continue;  // a write is under way: a few stores long
    // Acquire loads: the count is read again only after every byte.
    std::size_t size = std::min(size_.load(std::memory_order_acquire), kCapacity);
    out.resize(size);
    for (std::size_t i = 0; i * sizeof(Word) < size; ++i) {
      Word word = words_[i].load(std::memory_order_acquire);
      std::memcpy(out.data() + i * sizeof(Word), &word, std::min(sizeof(Word), size - i * sizeof(Word)));
    }
    if (sequence_.load(std::memory_order_relaxed) == before) return;
  }
}

}  // namespace stages
