// The listening socket, and the descriptor kept in reserve so that at the
// open-files limit a new client still gets a 503 instead of nothing. One
// thread accepts (Server::serve) and hands each connection to the loop with
// the fewest; see docs/server.md for why not one listener per loop.
//
// Owner: the accepting thread alone, but for shut() (any thread), which ends
// its accept().
#pragma once

#include <string_view>

#include "http/errors.h"

namespace http::server {

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds ":port" (or "a.b.c.d:port") over IPv4; port 0 picks a free one.
  Error bind(std::string_view address);
  int fd() const { return fd_; }
  int port() const { return port_; }
  // No further connection is taken: accept() fails from now on.
  void shut();

  // At the open-files limit: gives up the reserve for one accept, refuses
  // that client with 503 and takes the reserve back. False when there was
  // nothing to refuse.
  bool refuseAtDescriptorLimit();

 private:
  int fd_ = -1;
  int port_ = 0;
  int reserveFd_ = -1;
};

// The 503 for a connection the server cannot serve; then it is closed.
void refuseAndClose(int fd);
// The options of every accepted socket: no delay, keep-alive probes.
void setSocketOptions(int fd);

// Failures of one pending connection, not of the listener.
bool isConnectionError(int error);
bool isDescriptorShortage(int error);
// A pause and a retry, not the end of serving: a load spike must not kill the process.
bool isResourceShortage(int error);

}  // namespace http::server
