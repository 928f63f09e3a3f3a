// ctest-labels: concurrency
// Over real sockets: a served request's line is in the log before its answer
// arrives, also when workers answer batches of connections at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stages/access_log/access_log.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

std::size_t linesIn(int fd) {
  std::size_t lines = 0;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n <= 0) return lines;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
    offset += n;
  }
}

TEST(AccessLogOrder, EveryAnswerArrivesAfterItsLineIsWritten) {
  char path[] = "/tmp/ansp-order-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  stages::AccessLogSettings config;
  config.fd = fd;
  config.colors = false;
  testing_support::TestServer server([&](http::App& app) {
    app.use(stages::accessLog(config));
    app.get("/x", [](http::RequestContext& ctx) {
      ctx.sendText("x");
      return http::Error();
    });
  });
  constexpr int kClients = 16, kRequests = 200;
  std::atomic<long> answered{0};
  std::atomic<int> early{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      testing_support::RawClient client(server.port());
      for (int r = 0; r < kRequests; ++r) {
        testing_support::RawResponse response =
            client.roundTrip(testing_support::request("GET", "/x"));
        long mine = answered.fetch_add(1) + 1;
        // Every answer so far, this one included, has its line already.
        if (response.status != 200 || linesIn(fd) < static_cast<std::size_t>(mine)) ++early;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(linesIn(fd), static_cast<std::size_t>(kClients * kRequests));
  close(fd);
}

}  // namespace
