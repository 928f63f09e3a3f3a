/*
 * Checks the kernel's socket diagnostics against the text tables in /proc/self/net. The
 * parameterized test opens real loopback connections, dumps the sockets through each request form
 * and compares the keys of its own sockets, picked out by inode, with those parsed from the
 * tables. The counting rules are then checked on made-up sockets, with no kernel involved.
 */
#include "stages/monitor/sock_diag.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "stages/monitor/stats.h"

namespace {

using stages::TcpSocket;

// Closes its descriptors at the end of the test.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) close(fd);
  }
  // Passes a failed call's negative result through without storing it, so callers can test the
  // return value and the destructor closes only real descriptors.
  int add(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A listener and a connection to it, on the given family's loopback; false
// where that family is not available.
bool openPair(int family, Descriptors& fds) {
  int listener = fds.add(socket(family, SOCK_STREAM, 0));
  if (listener < 0) return false;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in4;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  }
  // The port is still zero here, so the kernel picks a free one; getsockname() then reads it back
  // into addr for the client to connect to.
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0) return false;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  int client = fds.add(socket(family, SOCK_STREAM, 0));
  // One thread can do both ends: the kernel completes the handshake into the listen queue, so
  // connect() returns before accept() is called.
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
  return fds.add(accept(listener, nullptr, nullptr)) >= 0;
}

stages::SortedInodes inodesOf(const Descriptors& fds) {
  stages::SortedInodes inodes;
  for (int fd : fds.fds) {
    // For a socket, fstat() reports the same inode number that the tables and the dump list, which
    // ties a descriptor to its entry.
    struct stat st {};
    if (fstat(fd, &st) == 0) inodes.push_back(st.st_ino);
  }
  // The lookups are binary searches, which need ascending order.
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

using Dump = std::optional<stages::TcpSockets> (*)();
class SockDiagForms : public testing::TestWithParam<Dump> {};
INSTANTIATE_TEST_SUITE_P(EachRequestForm, SockDiagForms,
                         testing::Values(&stages::dumpTcpSockets, &stages::dumpTcpSocketsInOneWalk,
                                         &stages::dumpTcpSocketsPerFamily));

// The kernel's dump and the text tables name the same sockets with the same keys.
TEST_P(SockDiagForms, DumpMatchesTheTextTables) {
  Descriptors fds;
  ASSERT_TRUE(openPair(AF_INET, fds));
  // Listener, client end and accepted end.
  std::size_t expected = 3;
  if (openPair(AF_INET6, fds)) expected += 3;  // where the namespace has ::1
  auto sockets = GetParam()();
  if (!sockets) GTEST_SKIP() << "socket diagnostics refused here";
  auto inodes = inodesOf(fds);

  stages::TcpEntrySet fromTables;
  stages::collectTcpEntries(readText("/proc/self/net/tcp"), &inodes, fromTables);
  stages::collectTcpEntries(readText("/proc/self/net/tcp6"), &inodes, fromTables);
  stages::TcpEntrySet fromKernel;
  // Sockets of other processes can come and go between the dump and the table reads, so only this
  // test's own are compared.
  for (const TcpSocket& socket : *sockets) {
    if (std::binary_search(inodes.begin(), inodes.end(), socket.inode))
      fromKernel.insert(std::string(socket.key.view()));
  }
  EXPECT_EQ(fromTables.size(), expected);
  EXPECT_EQ(fromKernel, fromTables);
  EXPECT_EQ(stages::countTcpSockets(*sockets, &inodes), static_cast<std::int64_t>(expected));
  EXPECT_GE(stages::countTcpSockets(*sockets, nullptr), static_cast<std::int64_t>(expected));
}

TEST(SockDiag, CountsDistinctKeysFilteredByInode) {
  const std::vector<TcpSocket> sockets = {
      {stages::SocketKey("listen"), 1}, {stages::SocketKey("conn"), 2},   {stages::SocketKey("conn"), 3},
      {stages::SocketKey("other"), 4},  {stages::SocketKey("listen"), 5},
  };
  // Inodes 2 and 3 share the key "conn", 5 is "listen" and 99 matches nothing, which makes two
  // distinct keys.
  const stages::SortedInodes mine = {2, 3, 5, 99};
  const stages::SortedInodes none;
  EXPECT_EQ(stages::countTcpSockets(sockets, nullptr), 3);
  EXPECT_EQ(stages::countTcpSockets(sockets, &mine), 2);
  // An empty list lets no socket through, unlike a null pointer, which turns the filter off.
  EXPECT_EQ(stages::countTcpSockets(sockets, &none), 0);
  EXPECT_EQ(stages::countTcpSockets({}, nullptr), 0);
}

}  // namespace
