// Whether the client of a request is still there, for work that runs long (a
// CPU profile, a trace, a timed profile) and should end as soon as nobody
// waits for its answer. The server gives each connection's turn one watch
// through the RequestContext; stages ask the context, never a socket.
#pragma once

namespace http {

class PeerWatch {
 public:
  virtual ~PeerWatch() = default;
  // True once the client has hung up (or the connection failed); never waits.
  virtual bool gone() const = 0;
};

// A watch over a connected socket: a poll without waiting for hang-up, error
// or the end of the client's input (a client that shuts down its sending side
// counts as gone: it cannot ask for anything more).
class SocketPeerWatch final : public PeerWatch {
 public:
  explicit SocketPeerWatch(int fd) : fd_(fd) {}
  bool gone() const override;

 private:
  int fd_;
};

}  // namespace http
