#include "support/chain_client.h"

#include <cerrno>
#include <cstring>

namespace testing_support {

// The connection's two directions: bytes sent and not yet read by the
// connection code, and everything it wrote and the client has not yet read.
class ChainClient::Pipe final : public http::Transport {
 public:
  http::IoResult read(char* buf, std::size_t size) override {
    if (in.empty()) return http::IoResult{-1, EAGAIN};
    std::size_t n = std::min(size, in.size());
    std::memcpy(buf, in.data(), n);
    in.erase(0, n);
    return {static_cast<long>(n), 0};
  }
  bool write(std::string_view data) override {
    out.append(data);
    return true;
  }

  std::string in;
  std::string out;
};

ChainServer::ChainServer(const std::function<void(http::App&)>& setup) : app_(std::make_unique<http::App>()) {
  setup(*app_);
}

ChainClient::ChainClient(const http::App& app) : app_(app), pipe_(std::make_unique<Pipe>()), ctx_(app) {
  state_.remoteIp = "127.0.0.1";
}

ChainClient::~ChainClient() {
  if (state_.buffer) http::releaseReadBuffer(std::move(state_.buffer));
}

void ChainClient::send(std::string_view bytes) {
  if (closed_) return;
  pipe_->in.append(bytes);
  while (!closed_ && !pipe_->in.empty()) {
    std::size_t before = pipe_->in.size();
    closed_ = http::serveConnection(app_, state_, *pipe_, ctx_, scratch_) == http::Outcome::kClose;
    if (pipe_->in.size() == before) break;  // waits for more bytes
  }
}

RawResponse ChainClient::read(bool head) {
  return takeResponse(pipe_->out, head, [] { return false; });
}

}  // namespace testing_support
