// A Transport over bytes in memory for the fuzz targets: hands out the input in
// pieces whose sizes come from a list, then reports that nothing more is there
// (or, once eof is set, that the peer closed).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"

namespace fuzzing {

class PieceTransport final : public http::Transport {
 public:
  PieceTransport(std::string_view input, std::vector<std::size_t> pieces)
      : input_(input), pieces_(std::move(pieces)) {}

  http::IoResult read(char* buf, std::size_t size) override {
    if (pos_ == input_.size()) return eof ? http::IoResult{0, 0} : http::IoResult{-1, EAGAIN};
    std::size_t piece = pieces_.empty() ? input_.size() : pieces_[next_++ % pieces_.size()];
    std::size_t n = std::min({size, std::max<std::size_t>(piece, 1), input_.size() - pos_});
    std::memcpy(buf, input_.data() + pos_, n);
    pos_ += n;
    return {static_cast<long>(n), 0};
  }
  bool write(std::string_view data) override {
    output.append(data);
    return true;
  }
  bool exhausted() const { return pos_ == input_.size(); }

  std::string output;
  bool eof = false;

 private:
  std::string_view input_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace fuzzing
