#include "http/turn_transport.h"

#include <sys/socket.h>

#include <cerrno>

namespace http {

IoResult TurnTransport::read(char* buf, std::size_t size) {
  // A read that left the socket queue short of the buffer emptied it: the
  // next look would almost always find nothing. Say so without the system
  // call; epoll reports (edge-triggered) whatever comes later.
  if (drained_) {
    drained_ = false;
    return {-1, EAGAIN};
  }
  for (;;) {
    ssize_t n = ::recv(c_.fd, buf, size, MSG_DONTWAIT);
    if (n > 0) {
      drained_ = static_cast<std::size_t>(n) < size && !c_.hungUp;
      return {static_cast<long>(n), 0};
    }
    if (n == 0) {
      if (c_.expired.load()) return {-1, ETIMEDOUT};
      return {0, 0};
    }
    if (errno == EINTR) continue;
    return {-1, errno};
  }
}

}  // namespace http
