// How the epoll responders answer a ready connection: read what is there, answer
// every complete request head with the fixed bytes. Shared so that the patterns
// differ only in who waits for the connection, never in what a turn costs.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "responder/responder_common.h"

namespace bench {

inline constexpr int kSendWaitMs = 5000;

// Everything of the answers is sent, waiting for room at most kSendWaitMs each
// time. The answers are small, so the wait practically never happens.
inline bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (n < 0 && errno == EAGAIN && ::poll(&p, 1, kSendWaitMs) == 1) continue;
    return false;
  }
  return true;
}

// One turn of a ready edge-triggered connection; false when it is to be closed.
// matched is the connection's head-end state, out a scratch buffer of the caller.
inline bool ServeTurn(int fd, std::uint8_t& matched, const std::string& answer, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    int heads = CountHeadEnds(matched, buf, static_cast<std::size_t>(n));
    if (heads == 1 && !SendAll(fd, answer)) return false;
    if (heads > 1) {
      out.clear();
      for (int i = 0; i < heads; ++i) out.append(answer);
      if (!SendAll(fd, out)) return false;
    }
    // A short read emptied the socket; edge-triggered, epoll reports what comes next.
    if (static_cast<std::size_t>(n) < sizeof buf) return true;
  }
}

}  // namespace bench
