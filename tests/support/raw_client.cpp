/*
 * Sends exact bytes over a TCP socket and cuts HTTP/1.1 answers out of what comes back. Received
 * bytes gather in pending_; takeResponse removes one complete answer from the front and leaves the
 * rest, so pipelined answers come out one by one in later reads. The parser gets more bytes only
 * through a callback, which for RawClient is fill() bound to one deadline for the whole answer, so
 * a slow trickle cannot stretch the wait. Two free functions pick a port and build request text.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testing_support {

std::string RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

bool RawResponse::has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

std::vector<std::string> RawResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

RawClient::RawClient(int port, const char* host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    // The descriptor is already closed: -1 keeps the destructor from closing it again, makes
    // connected() false and turns send() into a no-op.
    fd_ = -1;
    return;
  }
  int one = 1;
  // Otherwise Nagle's algorithm could hold back a small send until earlier bytes are acknowledged,
  // and join pieces that a test sends separately.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE,
    // which would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The kernel may take only part of the bytes; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // poll would take a negative time-out as "wait forever", so a passed deadline has to return
  // here. The cast truncates, so less than 1 ms left counts as passed.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r < 0 && errno == EINTR) return fill(deadline);  // a signal: wait out the rest
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

namespace {

// Decodes the chunked body at pending[at...] into body; at ends past its last
// chunk. False when the answer is cut or malformed.
bool takeChunkedBody(std::string& pending, std::size_t& at, std::string& body, const std::function<bool()>& more) {
  // Each pass takes one chunk. For "5\r\nhello\r\n0\r\n\r\n" from at = 0: lineEnd is 1, data is 3,
  // five bytes go to body and at becomes 10; the second pass finds size 0 with data 13 and leaves
  // at = 15, just past the end.
  for (;;) {
    std::size_t lineEnd;
    while ((lineEnd = pending.find("\r\n", at)) == std::string::npos) {
      if (!more()) return false;
    }
    // Hexadecimal; strtoul stops at the first other character, be it the line's "\r" or the ";" of
    // a chunk extension.
    std::size_t size = std::strtoul(pending.c_str() + at, nullptr, 16);
    std::size_t data = lineEnd + 2;
    if (size == 0) {
      while (pending.size() < data + 2) {
        if (!more()) return false;
      }
      at = data + 2;  // the last chunk, no trailer fields
      return true;
    }
    // The extra 2 covers the line break after the data, so that the next pass starts on a size
    // line.
    while (pending.size() < data + size + 2) {
      if (!more()) return false;
    }
    body.append(pending, data, size);
    at = data + size + 2;
  }
}

}  // namespace

// Bytes leave pending only once the answer is complete. When the body is cut, the result still
// carries the status line and headers, with status set back to 0.
RawResponse takeResponse(std::string& pending, bool head, const std::function<bool()>& more) {
  RawResponse r;
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return r;
  }
  // Keeps the line break of the last header line, so the search in the loop below finds an end for
  // every line.
  std::string headText = pending.substr(0, end + 2);
  std::size_t lineEnd = headText.find("\r\n");
  r.statusLine = headText.substr(0, lineEnd);
  // In "HTTP/1.1 200" the code starts at index 9, and 12 characters are the least that hold all
  // three digits.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  std::size_t pos = lineEnd + 2;
  long length = -1;
  while (pos < headText.size()) {
    std::size_t e = headText.find("\r\n", pos);
    std::string line = headText.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Skips the colon and one space; a line that ends at its colon gives an empty value.
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (name == "Content-Length") length = std::atol(value.c_str());
    r.headers.emplace_back(name, value);
    pos = e + 2;
  }
  std::size_t bodyStart = end + 4;
  // These answers have no body even if they state a Content-Length. Waiting for one would run into
  // the deadline or swallow the start of the next answer.
  bool noBody = head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  // Checked before the length, so chunked coding wins when both headers are present.
  if (!noBody && r.header("Transfer-Encoding") == "chunked") {
    if (!takeChunkedBody(pending, bodyStart, r.body, more)) {
      r.status = 0;
      return r;
    }
    r.raw = pending.substr(0, bodyStart);
    pending.erase(0, bodyStart);
    return r;
  }
  if (!noBody && length < 0) {
    // No length: the body runs until the peer closes.
    while (more()) {
    }
    // All that follows the headers is the body, so nothing stays in pending for a further answer.
    length = static_cast<long>(pending.size() - bodyStart);
  }
  if (noBody) length = 0;
  while (pending.size() < bodyStart + static_cast<std::size_t>(length)) {
    if (!more()) {
      r.status = 0;
      return r;
    }
  }
  r.body = pending.substr(bodyStart, static_cast<std::size_t>(length));
  r.raw = pending.substr(0, bodyStart + static_cast<std::size_t>(length));
  pending.erase(0, bodyStart + static_cast<std::size_t>(length));
  return r;
}

RawResponse RawClient::read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  return takeResponse(pending_, head, [&] { return fill(deadline); });
}

// Data that arrives ahead of the close is kept in pending_, where a later read() or readAll()
// finds it.
bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;  // a signal: wait out the rest
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset counts as a close too: the kernel may send one when the peer closes with unread
    // input.
    if (n < 0) return errno == ECONNRESET;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string RawClient::readAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string out;
  // Includes bytes left over from earlier reads, and leaves pending_ empty.
  out.swap(pending_);
  return out;
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // The port was left at 0 for bind, so the kernel chose one; this reads it back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string request(std::string_view method, std::string_view target,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                    std::string_view body) {
  std::string out(method);
  out.append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  // Added only for a non-empty body, so a test that wants a length without a body passes that
  // header itself.
  if (!body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace testing_support
