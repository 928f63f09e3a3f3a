/*
 * Covers the server's life from its descriptors to its shutdown. The constructor makes the epoll
 * set and the wake-up descriptor, bind() adds the listener, and listenAndServe() joins bind,
 * banner and serve(). stop() raises one flag and then wakes each kind of waiter. The destructor
 * builds on it: threads end first, then connections are closed, then the server's own descriptors.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "http/app.h"
#include "http/banner.h"
#include "http/cpu_count.h"
#include "http/open_connection.h"
#include "http/trace_hooks.h"

namespace http {

Server::Server(const App& app, int maxConnections, Timeouts timeouts)
    : app_(app),
      timeouts_(timeouts),
      maxConnections_(maxConnections),
      slots_(static_cast<std::size_t>(std::max(maxConnections, 1))) {
  minWorkers_ = availableCpus();
  // Made here, not in serve(): stop() may run on another thread before serve() starts.
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  stop();
  // The supervisor goes first because it can start workers. Descriptors must outlast both, or a
  // running thread could use a number the system has already given to something else.
  if (supervisor_.joinable()) supervisor_.join();
  {
    std::unique_lock lock(workersMutex_);
    workersDone_.wait(lock, [this] { return workers_.load() == 0; });
  }
  while (!openConnections_.empty()) closeConnection(openConnections_.front().get());
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (reserveFd_ >= 0) ::close(reserveFd_);
}

Error Server::bind(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
  std::string_view portText = colon == std::string_view::npos ? address : address.substr(colon + 1);
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The cast may cut a port that is out of range, but the check below returns before sa is used.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535 ||
      (!host.empty() && inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)) {
    return makeError("failed to listen: invalid address " + std::string(address));
  }
  if (host.empty()) sa.sin_addr.s_addr = htonl(INADDR_ANY);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError(std::string("failed to listen: socket: ") + std::strerror(errno));
  int one = 1;
  // Reuse addresses in TIME_WAIT, but never share the port with another process.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    // The text is built before the descriptor closes, because close() may change errno.
    std::string text = std::string("failed to listen: listen tcp4 ") + std::string(address) + ": " + std::strerror(errno);
    ::close(fd);
    return makeError(text);
  }
  socklen_t len = sizeof sa;
  // Asks for the actual port, which the kernel chose if 0 was requested.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listenFd_ = fd;
  return {};
}

Error Server::listenAndServe(std::string_view address) {
  if (Error e = bind(address)) return e;
  std::string banner = bannerText(port_, app_.handlerCount(), static_cast<int>(getpid()), stdoutWantsColor());
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // serve() blocks, so without the flush the banner could stay in the buffer when stdout is no
  // terminal.
  std::fflush(stdout);
  return serve();
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  {
    // Notifying under the mutex keeps a waiter that has just checked the flag under it from
    // missing the signal before it sleeps.
    std::lock_guard lock(workersMutex_);
    stopped_.notify_all();
  }
  followers_.wakeAll();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void Server::closeConnection(OpenConnection* c) {
  std::unique_ptr<OpenConnection> owned;
  {
    // Off the list before the descriptor closes: the supervisor shuts sockets
    // it finds there. The slot may pass on first; events of this socket then
    // name a generation that has passed.
    std::lock_guard lock(connectionsMutex_);
    // Ownership moves out before the erase, which would otherwise destroy the connection while c
    // is still needed below.
    owned = std::move(*c->self);
    openConnections_.erase(c->self);
    slots_.give(*c);
  }
  tracePoint(TracePoint::kClose, nullptr, c->fd);
  ::close(c->fd);
  releaseReadBuffer(std::move(c->state.buffer));
  // Counted down after the close, so when waitDrained() reads zero the sockets are already closed.
  connections_.fetch_sub(1);
}

}  // namespace http
