// Draining, kept apart from the serving loop: it only closes the listener and
// raises the flag that each connection reads when it decides on keep-alive.
// Requests in flight finish as usual (answer and log line); a connection then
// closes after its next answer, or when its client closes it.
#include <sys/socket.h>

#include <thread>

#include "http/server.h"

namespace http {

void Server::drain() {
  draining_.store(true);
  // accept() fails with EINVAL from now on, which ends serve() without an error.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
}

bool Server::waitDrained(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (connections_.load() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace http
