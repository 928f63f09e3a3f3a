// Reads typed values off a fuzz input, yielding zeros once it is used up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzing {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to max bytes, length from the input.
  std::string text(std::size_t max) {
    std::size_t n = byte() % (max + 1);
    if (n > size_ - pos_) n = size_ - pos_;
    std::string s(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return s;
  }
  // Up to max characters drawn from an alphabet, so that values collide often.
  std::string from(std::string_view alphabet, std::size_t max) {
    std::size_t n = byte() % (max + 1);
    std::string s;
    for (std::size_t i = 0; i < n && more(); ++i) s.push_back(alphabet[byte() % alphabet.size()]);
    return s;
  }
  std::string_view rest() {
    std::string_view r(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
    pos_ = size_;
    return r;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace fuzzing
