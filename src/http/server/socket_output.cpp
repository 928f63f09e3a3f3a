/*
 * Sends pending output without blocking and tracks how much got through. sendNow() repeats until
 * everything is taken or the socket is full; flush() then moves offset_ past the sent bytes and
 * empties or shortens the buffer.
 */
#include "http/server/socket_output.h"

#include <sys/socket.h>

#include <cerrno>

#include "http/memory_release.h"

namespace http::server {

std::size_t sendNow(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      return kSendFailed;
    }
  }
  return done;
}

SocketOutput::Sent SocketOutput::flush(int fd, std::int64_t now) {
  if (pending() == 0) return Sent::kAll;
  std::size_t n = sendNow(fd, std::string_view(buffer_).substr(offset_));
  if (n == kSendFailed) return Sent::kFailed;
  // The first flush to leave bytes behind starts the clock even if nothing was sent; after that
  // only bytes taken move it, so a stalled client's wait keeps growing.
  if (n > 0 || !waiting_) lastProgress_ = now;
  offset_ += n;
  waiting_ = offset_ != buffer_.size();
  if (!waiting_) {
    buffer_.clear();
    offset_ = 0;
    trim();
    return Sent::kAll;
  }
  // Drop what is sent once it is most of the buffer, so appends stay bounded.
  if (offset_ > kMaxPendingOutput && offset_ > buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return Sent::kPartly;
}

void SocketOutput::trim(std::size_t keep) {
  if (pending() == 0 && buffer_.capacity() > keep) {
    std::string().swap(buffer_);
    offset_ = 0;
    noteLargeRelease();
  }
}

}  // namespace http::server
