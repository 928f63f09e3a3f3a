#include "http/peer_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace http {

bool SocketPeerWatch::gone() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) return true;
  // Readable: pipelined bytes, or the end of input.
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace http
