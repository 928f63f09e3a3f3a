// One entry of the in-process answer store in one allocation: a header with
// its expiry, its place in the store's expiry order and the two sizes, then
// the key's bytes and the stored answer's bytes side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

namespace stages {

struct AnswerBlock {
  std::uint32_t expiry = 0;  // on the store's clock; 0 never expires
  // Neighbours in the expiry order (ExpiryOrder keeps them); null at either end.
  AnswerBlock* earlier = nullptr;
  AnswerBlock* later = nullptr;
  std::size_t keyHash = 0;  // set by its store, which need not hash the key again
  std::size_t keySize = 0;
  std::size_t bytesSize = 0;

  std::string_view key() const { return {tail(), keySize}; }
  std::string_view bytes() const { return {tail() + keySize, bytesSize}; }
  char* keyData() { return tail(); }
  // Where the answer's bytesSize bytes are written.
  char* bytesData() { return tail() + keySize; }
  // What the entry counts against the store's bound: key and answer bytes.
  std::size_t cost() const { return keySize + bytesSize; }

 private:
  const char* tail() const { return reinterpret_cast<const char*>(this + 1); }
  char* tail() { return reinterpret_cast<char*>(this + 1); }
};

// Owns one AnswerBlock and the bytes behind it; empty when default-made or moved from.
class AnswerBlockPtr {
 public:
  AnswerBlockPtr() = default;
  // A block holding key, with room for bytesSize answer bytes left for the caller to fill.
  static AnswerBlockPtr make(std::string_view key, std::size_t bytesSize, std::uint32_t expiry);

  // The header at the start of the storage.
  AnswerBlock* get() const {
    return storage_ ? std::launder(reinterpret_cast<AnswerBlock*>(storage_.get())) : nullptr;
  }
  AnswerBlock* operator->() const { return get(); }
  AnswerBlock& operator*() const { return *get(); }
  explicit operator bool() const { return storage_ != nullptr; }

 private:
  std::unique_ptr<std::byte[]> storage_;
};

}  // namespace stages
