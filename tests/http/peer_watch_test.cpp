// The watch that tells long recordings their client has gone.
#include "http/peer_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/app.h"
#include "http/request_context.h"

namespace {

// A connected pair of local sockets stands in for a client connection; the destructor closes
// whichever ends are still open.
struct Pair {
  Pair() { ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeClient() {
    ::close(fds[1]);
    // Marks the end as closed so the destructor does not close the same number again, which could
    // by then belong to another descriptor.
    fds[1] = -1;
  }
  bool ok = false;
  int fds[2] = {-1, -1};  // the server's end, the client's end
};

TEST(PeerWatch, AClientThatStaysIsThereWithOrWithoutPipelinedBytes) {
  Pair p;
  ASSERT_TRUE(p.ok);
  http::SocketPeerWatch watch(p.fds[0]);
  EXPECT_FALSE(watch.gone());
  ASSERT_EQ(::write(p.fds[1], "GET / HTTP/1.1\r\n\r\n", 18), 18);
  EXPECT_FALSE(watch.gone());
  // The second look must agree with the first while the 18 request bytes are still unread.
  EXPECT_FALSE(watch.gone()) << "looking takes no byte";
}

TEST(PeerWatch, AClientThatClosedIsGoneEvenBehindPipelinedBytes) {
  // With pipelined set, unread bytes sit in front of the end of the stream, and the close must
  // still be noticed.
  for (bool pipelined : {false, true}) {
    Pair p;
    ASSERT_TRUE(p.ok);
    if (pipelined) {
      ASSERT_EQ(::write(p.fds[1], "GET / HTTP/1.1\r\n\r\n", 18), 18);
    }
    p.closeClient();
    EXPECT_TRUE(http::SocketPeerWatch(p.fds[0]).gone()) << pipelined;
  }
}

TEST(PeerWatch, AContextWithoutAWatchNeverLosesItsClient) {
  http::App app;
  http::RequestContext ctx(app);
  EXPECT_FALSE(ctx.clientGone());
  Pair p;
  ASSERT_TRUE(p.ok);
  http::SocketPeerWatch watch(p.fds[0]);
  ctx.setPeerWatch(&watch);
  ctx.reset();
  EXPECT_FALSE(ctx.clientGone());
  p.closeClient();
  EXPECT_TRUE(ctx.clientGone()) << "the watch outlives reset()";
  ctx.setPeerWatch(nullptr);
  EXPECT_FALSE(ctx.clientGone());
}

}  // namespace
