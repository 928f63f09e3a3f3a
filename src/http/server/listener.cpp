/*
 * Opens the IPv4 listening socket, sets options on client sockets, sorts accept() errors into
 * kinds and turns clients away with a 503. bind() fills in the listening descriptor and also opens
 * a spare one on /dev/null. When accept() runs out of descriptors, refuseAtDescriptorLimit()
 * spends that spare to take one client and passes it to refuseAndClose(), which also serves
 * callers that are over their own connection limit.
 */
#include "http/server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "http/date_cache.h"

namespace http::server {
namespace {

int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

void setSocketOptions(int fd) {
  // Probing starts after 15 idle seconds and repeats every 15; with 9 probes unanswered, a
  // vanished peer is noticed after about 15 + 9 * 15 = 150 s.
  int one = 1, idle = 15, interval = 15, count = 9;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool isDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

bool isResourceShortage(int error) { return isDescriptorShortage(error) || error == ENOBUFS || error == ENOMEM; }

bool isConnectionError(int error) {
  return error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN || error == ENOPROTOOPT ||
         error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
         error == ENETUNREACH;
}

void refuseAndClose(int fd) {
  std::string_view body = "The connection cannot be served because Server.Concurrency limit exceeded";
  std::string out = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ";
  out.append(httpDate()).append("\r\nContent-Type: text/plain\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  // A single try that does not wait, so a slow client cannot hold up the accepting thread.
  // MSG_NOSIGNAL makes a broken connection an error return, not a SIGPIPE. The result does not
  // matter, as the socket is closed either way.
  [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (reserveFd_ >= 0) ::close(reserveFd_);
}

Error Listener::bind(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
  std::string_view portText = colon == std::string_view::npos ? address : address.substr(colon + 1);
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The cast above may have wrapped (70000 becomes 4464), but the range check on port rejects that
  // before sa is used. Text after the digits, as in "80x", leaves p short of the end and fails
  // too.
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
    // Built before close(), which may change errno.
    std::string text = std::string("failed to listen: listen tcp4 ") + std::string(address) + ": " + std::strerror(errno);
    ::close(fd);
    return makeError(text);
  }
  socklen_t len = sizeof sa;
  // For port 0 the kernel made the choice, so the real number is read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  fd_ = fd;
  if (reserveFd_ < 0) reserveFd_ = openReserve();
  return {};
}

void Listener::shut() {
  // Shut down but not closed: accept4() in another thread wakes with an error, while the
  // descriptor number stays taken until the destructor and cannot be reused under it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Listener::refuseAtDescriptorLimit() {
  // With no reserve to give up, this call only tries to regain one; false sends acceptUntilShut()
  // on to its pause.
  if (reserveFd_ < 0) {
    reserveFd_ = openReserve();
    return false;
  }
  ::close(reserveFd_);
  // The listener blocks: a connection is pending, as accept() just said EMFILE for it.
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) refuseAndClose(fd);
  // The client's descriptor is closed by now, leaving room for this one. If another thread took
  // the room first, reserveFd_ is -1 and the next call tries again.
  reserveFd_ = openReserve();
  return fd >= 0;
}

}  // namespace http::server
