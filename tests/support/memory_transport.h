// A Transport over bytes in memory: feeds the input in chunks of a chosen size
// and collects everything written. When the input runs out, a read says
// "nothing yet", or with eofAtEnd that the peer closed.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "http/app.h"
#include "http/connection.h"
#include "http/request_context.h"

namespace testing_support {

class MemoryTransport final : public http::Transport {
 public:
  explicit MemoryTransport(std::string input, std::size_t chunk = 1 << 20, bool eofAtEnd = false)
      : input_(std::move(input)), chunk_(chunk), eofAtEnd_(eofAtEnd) {}

  http::IoResult read(char* buf, std::size_t size) override {
    if (pos_ == input_.size()) {
      if (eofAtEnd_) return {0, 0};
      return {-1, EAGAIN};
    }
    std::size_t n = std::min({size, chunk_, input_.size() - pos_});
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

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  bool eofAtEnd_;
};

// Serves the input on one connection until it parks or closes; returns all bytes written.
// closed tells whether the connection ended.
inline std::string serveBytes(const http::App& app, const std::string& input, std::size_t chunk, bool* closed = nullptr) {
  MemoryTransport transport(input, chunk);
  http::ConnectionState state;
  state.remoteIp = "192.0.2.10";
  http::RequestContext ctx(app);
  std::string scratch;
  http::Outcome outcome = http::Outcome::kPark;
  // Each park means the chunk was consumed; go on while input remains.
  do {
    outcome = http::serveConnection(app, state, transport, ctx, scratch);
  } while (outcome == http::Outcome::kPark && !transport.exhausted());
  if (closed) *closed = outcome == http::Outcome::kClose;
  return transport.output;
}

}  // namespace testing_support
