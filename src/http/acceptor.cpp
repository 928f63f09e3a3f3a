// The accepting half of the server: the accept loop, the refusal of
// connections beyond the limit, and the descriptor kept in reserve so that at
// the open-files limit a new client still gets that refusal instead of nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "http/date_cache.h"
#include "http/open_connection.h"
#include "http/server.h"
#include "http/threads.h"
#include "http/trace_hooks.h"

namespace http {
namespace {

void setSocketOptions(int fd) {
  int one = 1, idle = 15, interval = 15, count = 9;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool isDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

// A pause and a retry, not the end of serving: a load spike must not kill the process.
bool isResourceShortage(int error) { return isDescriptorShortage(error) || error == ENOBUFS || error == ENOMEM; }

// Failures of one pending connection, not of the listener.
bool isConnectionError(int error) {
  return error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN || error == ENOPROTOOPT ||
         error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
         error == ENETUNREACH;
}

int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The answer to a connection the server cannot serve; then it is closed.
void refuseAndClose(int fd) {
  std::string_view body = "The connection cannot be served because Server.Concurrency limit exceeded";
  std::string out = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ";
  out.append(httpDate()).append("\r\nContent-Type: text/plain\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace

Error Server::serve() {
  if (epollFd_ < 0 || wakeFd_ < 0) return makeError(std::string("epoll: ") + std::strerror(errno));
  epoll_event wake{};
  wake.events = EPOLLIN;  // level-triggered: wakes every worker once stopping
  wake.data.u64 = 0;  // names no connection
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake);
  if (reserveFd_ < 0) reserveFd_ = openReserve();
  Error failed;
  for (int i = 0; i < minWorkers_ && !failed; ++i) failed = spawnWorker();
  if (workers_.load() == 0) return wrapError("failed to start a worker", failed);
  if (Error e = spawnJoinable("http-supervisor", [this] { superviseLoop(); }, supervisor_)) {
    stop();
    return wrapError("failed to start the supervisor", e);
  }
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted(fd, &peer);
      continue;
    }
    int error = errno;
    if (stopping_.load()) return {};
    if (error == EINTR || isConnectionError(error)) continue;
    if (error == EAGAIN || error == ETIMEDOUT) {
      sleepFor(std::chrono::seconds(1));
      continue;
    }
    if (isDescriptorShortage(error) && refuseAtDescriptorLimit()) continue;
    if (isResourceShortage(error)) {
      sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    if (error == EBADF || error == EINVAL) return {};  // the listener was closed
    return makeError(std::string("accept tcp4: ") + std::strerror(error));
  }
}

// At the open-files limit: gives up the reserve for one accept, refuses that
// client, and takes the reserve back. False when there was nothing to refuse.
bool Server::refuseAtDescriptorLimit() {
  if (reserveFd_ < 0) {
    reserveFd_ = openReserve();
    return false;
  }
  ::close(reserveFd_);
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) refuseAndClose(fd);
  reserveFd_ = openReserve();
  return fd >= 0;
}

void Server::accepted(int fd, const void* address) {
  tracePoint(TracePoint::kAccept, nullptr, fd);
  int open = connections_.fetch_add(1) + 1;
  if (open > maxConnections_) {
    refuseAndClose(fd);
    connections_.fetch_sub(1);
    return;
  }
  setSocketOptions(fd);
  auto owned = std::make_unique<OpenConnection>();
  OpenConnection* c = owned.get();
  c->fd = fd;
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(address)->sin_addr, ip, sizeof ip);
  c->state.remoteIp = ip;
  c->state.draining = &draining_;
  bool placed = false;
  {
    std::lock_guard lock(connectionsMutex_);
    placed = slots_.take(*c);
    if (placed) {
      openConnections_.push_front(std::move(owned));
      c->self = openConnections_.begin();
    }
  }
  if (!placed) {
    refuseAndClose(fd);
    connections_.fetch_sub(1);
    return;
  }
  rearm(c, steadyNowNs());
  askForPoller();
}

}  // namespace http
