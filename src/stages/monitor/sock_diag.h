// The host's TCP sockets read from the kernel's socket-diagnostics netlink
// interface: the same entries as the "net/tcp" and "net/tcp6" tables of this
// process's network namespace, without the kernel formatting them as text and
// us parsing that text back (the tables of a busy host are megabytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace stages {

// One socket: key as collectTcpEntries builds it from a table line (local
// address and port, remote address and port, state), and its inode.
struct TcpSocket {
  std::string key;
  std::uint64_t inode = 0;
};

// Every TCP socket (IPv4 and IPv6, every state the tables show, listening ones
// included) of this process's network namespace; nullopt when the kernel
// refuses the request (no netlink, a filtered socket family) or does not answer
// within a second, so that the caller reads the tables instead.
// Tries the two forms below in turn.
std::optional<std::vector<TcpSocket>> dumpTcpSockets();
// Both families in one walk over the kernel's tables (the original request
// form, which names no family): half the cost of one walk per family.
std::optional<std::vector<TcpSocket>> dumpTcpSocketsInOneWalk();
// One walk per family; a refused IPv6 dump counts as no IPv6 sockets.
std::optional<std::vector<TcpSocket>> dumpTcpSocketsPerFamily();

// The distinct keys among sockets; with inodes, of those whose inode is in the set.
std::int64_t countTcpSockets(const std::vector<TcpSocket>& sockets,
                             const std::unordered_set<std::uint64_t>* inodes);

}  // namespace stages
