// The host's TCP sockets read from the kernel's socket-diagnostics netlink
// interface: the same entries as the "net/tcp" and "net/tcp6" tables of this
// process's network namespace, without the kernel formatting them as text and
// us parsing that text back (the tables of a busy host are megabytes).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "stages/monitor/page_vector.h"

namespace stages {

// The bytes collectTcpEntries builds from a table line: local address and
// port, remote address and port, state; held in place (an IPv6 key is 38
// bytes), so a census allocates nothing per socket.
class SocketKey {
 public:
  SocketKey() = default;
  explicit SocketKey(std::string_view bytes) { append(bytes); }
  void append(std::string_view bytes) {
    std::size_t n = std::min(bytes.size(), bytes_.size() - size_);
    std::copy_n(bytes.data(), n, bytes_.data() + size_);
    size_ += static_cast<std::uint8_t>(n);
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  std::string_view view() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, 38> bytes_{};
  std::uint8_t size_ = 0;
};

// One socket: its key and its inode.
struct TcpSocket {
  SocketKey key;
  std::uint64_t inode = 0;
};
using TcpSockets = PageVector<TcpSocket>;
// Socket inodes in ascending order.
using SortedInodes = PageVector<std::uint64_t>;

// Every TCP socket (IPv4 and IPv6, every state the tables show, listening ones
// included) of this process's network namespace; nullopt when the kernel
// refuses the request (no netlink, a filtered socket family) or does not answer
// within a second, so that the caller reads the tables instead.
// Tries the two forms below in turn.
std::optional<TcpSockets> dumpTcpSockets();
// Both families in one walk over the kernel's tables (the original request
// form, which names no family): half the cost of one walk per family.
std::optional<TcpSockets> dumpTcpSocketsInOneWalk();
// One walk per family; a refused IPv6 dump counts as no IPv6 sockets.
std::optional<TcpSockets> dumpTcpSocketsPerFamily();

// The distinct keys among sockets; with inodes, of those whose inode is among them.
std::int64_t countTcpSockets(std::span<const TcpSocket> sockets, const SortedInodes* inodes);

}  // namespace stages
