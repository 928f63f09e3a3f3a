// A short text written by one thread and copied by many, without a lock: a
// sequence counter that is odd while a write is under way (a sequence lock).
// Readers only read shared memory, so concurrent copies never contend for a
// cache line; a copy that overlapped a write is simply taken again. Every
// byte is held in an atomic word, so no access is a data race.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stages {

class PublishedText {
 public:
  // The monitor's JSON is under 300 bytes.
  static constexpr std::size_t kCapacity = 512;

  // By one writer at a time. A text over kCapacity is refused (false) and the
  // previous one stays.
  bool publish(std::string_view text);
  // Replaces out with the last published text (empty before the first).
  void copyTo(std::string& out) const;

 private:
  using Word = std::uint64_t;
  static constexpr std::size_t kWords = kCapacity / sizeof(Word);

  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::size_t> size_{0};
  std::array<std::atomic<Word>, kWords> words_{};
};

}  // namespace stages
