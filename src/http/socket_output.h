// A connection's answers that its socket did not take at once. Sending never
// waits: what the socket leaves stays here and goes out when the socket is
// writable again (the server arms the connection for EPOLLOUT). While more
// than kMaxPendingOutput is held the server reads no further request from the
// connection, so a client that does not read costs only its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/limits.h"

namespace http {

// Sends what the socket takes without waiting; the bytes sent, or kSendFailed.
inline constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);
std::size_t sendNow(int fd, std::string_view data);

class SocketOutput {
 public:
  enum class Sent { kAll, kPartly, kFailed };

  // Sends bytes after whatever is still pending; keeps what the socket leaves
  // (possibly by taking bytes' storage). now: steady ns, for lastProgress.
  Sent send(int fd, std::string& bytes, std::int64_t now);
  // Sends what is pending.
  Sent flush(int fd, std::int64_t now);

  std::size_t pending() const { return buffer_.size() - offset_; }
  bool backlogged() const { return pending() > kMaxPendingOutput; }
  // When the socket last took a byte, or the output became pending.
  std::int64_t lastProgress() const { return lastProgress_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;  // bytes of buffer_ already sent
  std::int64_t lastProgress_ = 0;
};

}  // namespace http
