#include "stages/monitor/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

namespace stages {
namespace {

// Every state the tables list: ESTABLISHED (1) to CLOSING (11) and the
// pending connections (NEW_SYN_RECV, 12, reported as SYN_RECV as the tables
// print them). Not the bound-only sockets of newer kernels, which the tables omit.
constexpr std::uint32_t kTableStates = ((1u << 13) - 1) & ~1u;
constexpr std::size_t kBufferSize = 32 * 1024;

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The address as the tables print it: each 32-bit word as the host reads it,
// most significant byte first; then the port in network order.
void appendEndpoint(const __be32* words, std::size_t count, __be16 port, SocketKey& out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t word = words[i];
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((word >> shift) & 0xff));
  }
  std::uint16_t hostPort = ntohs(port);
  out.push_back(static_cast<char>(hostPort >> 8));
  out.push_back(static_cast<char>(hostPort & 0xff));
}

// The state as the tables print it: two upper-case hex digits.
void appendState(std::uint8_t state, SocketKey& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back(kHex[state >> 4]);
  out.push_back(kHex[state & 0xf]);
}

TcpSocket toSocket(const inet_diag_msg& msg) {
  std::size_t words = msg.idiag_family == AF_INET6 ? 4 : 1;
  TcpSocket socket;
  appendEndpoint(msg.id.idiag_src, words, msg.id.idiag_sport, socket.key);
  appendEndpoint(msg.id.idiag_dst, words, msg.id.idiag_dport, socket.key);
  appendState(msg.idiag_state, socket.key);
  socket.inode = msg.idiag_inode;
  return socket;
}

template <class Request>
bool sendDumpRequest(int fd, std::uint16_t type, const Request& request) {
  struct {
    nlmsghdr header;
    Request request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof message);
}

// Reads the answers (of the request's type) to one dump until its end; false on
// an error or time-out.
bool receiveDump(int fd, std::uint16_t type, std::vector<char>& buffer, TcpSockets& out) {
  for (;;) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    auto length = static_cast<std::size_t>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_type != type || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      out.push_back(toSocket(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header))));
    }
  }
}

// Both families in one walk of the kernel's tables: the original request form,
// which asks for no family.
bool dumpBothFamilies(int fd, std::vector<char>& buffer, TcpSockets& out) {
  inet_diag_req request{};
  request.idiag_family = AF_INET;
  request.idiag_states = kTableStates;
  return sendDumpRequest(fd, TCPDIAG_GETSOCK, request) && receiveDump(fd, TCPDIAG_GETSOCK, buffer, out);
}

// One family per walk, for kernels that no longer take the original form.
bool dumpFamily(int fd, std::uint8_t family, std::vector<char>& buffer, TcpSockets& out) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = kTableStates;
  return sendDumpRequest(fd, SOCK_DIAG_BY_FAMILY, request) &&
         receiveDump(fd, SOCK_DIAG_BY_FAMILY, buffer, out);
}

// A diagnostics socket whose every wait ends after a second; -1 when refused.
int openDiagSocket() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  timeval timeout{.tv_sec = 1, .tv_usec = 0};
  if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<TcpSockets> dumpTcpSocketsInOneWalk() {
  Fd fd(openDiagSocket());
  // The kernel fills a dump's datagrams up to the page size or the reader's buffer.
  std::vector<char> buffer(kBufferSize);
  TcpSockets sockets;
  if (fd.get() < 0 || !dumpBothFamilies(fd.get(), buffer, sockets)) return std::nullopt;
  return sockets;
}

std::optional<TcpSockets> dumpTcpSocketsPerFamily() {
  Fd fd(openDiagSocket());
  std::vector<char> buffer(kBufferSize);
  TcpSockets sockets;
  if (fd.get() < 0 || !dumpFamily(fd.get(), AF_INET, buffer, sockets)) return std::nullopt;
  // A kernel without IPv6 refuses its dump, as it has no "tcp6" table: IPv4 alone.
  TcpSockets ipv6;
  if (dumpFamily(fd.get(), AF_INET6, buffer, ipv6))
    sockets.insert(sockets.end(), std::make_move_iterator(ipv6.begin()), std::make_move_iterator(ipv6.end()));
  return sockets;
}

std::optional<TcpSockets> dumpTcpSockets() {
  if (auto sockets = dumpTcpSocketsInOneWalk()) return sockets;
  return dumpTcpSocketsPerFamily();
}

std::int64_t countTcpSockets(std::span<const TcpSocket> sockets, const SortedInodes* inodes) {
  PageVector<std::string_view> keys;
  keys.reserve(sockets.size());
  for (const TcpSocket& socket : sockets) {
    if (inodes == nullptr || std::binary_search(inodes->begin(), inodes->end(), socket.inode))
      keys.push_back(socket.key.view());
  }
  std::sort(keys.begin(), keys.end());
  return std::unique(keys.begin(), keys.end()) - keys.begin();
}

}  // namespace stages
