// A connection's answers on their way to its socket. Answers are appended
// during a round and sent at its end (after the round's log lines); what the
// socket does not take stays here and goes out when it is writable again.
// While more than kMaxPendingOutput is held the loop reads no further
// request from the connection, so a client that does not read costs only its
// own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/limits.h"
#include "http/response.h"

namespace http::server {

// Sends what the socket takes without waiting; the bytes sent, or kSendFailed.
inline constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);
std::size_t sendNow(int fd, std::string_view data);

class SocketOutput {
 public:
  enum class Sent { kAll, kPartly, kFailed };

  void append(std::string_view bytes) { buffer_.append(bytes); }
  // Appends the next piece of a streamed body, framed (response.h).
  BodyStream::Next pull(BodyStream& body, bool chunked, std::size_t room) {
    return pullFramed(body, chunked, buffer_, room);
  }
  // Sends what is held. now: steady ns, for lastProgress.
  Sent flush(int fd, std::int64_t now);

  std::size_t pending() const { return buffer_.size() - offset_; }
  bool backlogged() const { return pending() > kMaxPendingOutput; }
  // When the socket last took a byte, or the output became pending.
  std::int64_t lastProgress() const { return lastProgress_; }
  // Gives back storage above keep bytes once nothing is pending.
  void trim(std::size_t keep = kKeptBufferBytes);

 private:
  std::string buffer_;
  std::size_t offset_ = 0;  // bytes of buffer_ already sent
  std::int64_t lastProgress_ = 0;
  bool waiting_ = false;  // the last flush left bytes the socket did not take
};

}  // namespace http::server
