// ctest-labels: concurrency
// A server without traffic sleeps: its event loops are not woken by a tick,
// and the time-outs of connections that arrive while it sleeps are still kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http/server/server.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;
using testing_support::request;
using testing_support::TestServer;

void addRoutes(http::App& app) {
  app.get("/fast", [](http::RequestContext& ctx) {
    ctx.sendText("fast");
    return http::Error();
  });
}

long contextSwitches(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Context switches of this process's event-loop threads.
long serverThreadSwitches(int& threads) {
  long total = 0;
  threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "http-loop") continue;
    ++threads;
    total += contextSwitches(task.path());
  }
  return total;
}

TEST(ServerIdle, NoServerThreadWakesWhileNothingHappens) {
  TestServer server(addRoutes);
  {
    // Served once, so that a loop has served a round and gone back to sleep.
    RawClient client(server.port());
    ASSERT_EQ(client.roundTrip(request("GET", "/fast")).status, 200);
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.server().openConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.server().openConnections(), 0);
  std::this_thread::sleep_for(100ms);
  int threads = 0;
  long before = serverThreadSwitches(threads);
  ASSERT_GE(threads, 1);
  std::this_thread::sleep_for(500ms);
  long after = serverThreadSwitches(threads);
  // A tick of a few milliseconds would have woken each loop about a hundred times.
  EXPECT_LE(after - before, 3);
}

TEST(ServerIdle, ASilentConnectionToASleepingServerEndsAtItsTimeout) {
  http::Timeouts timeouts;
  timeouts.head = 300ms;
  timeouts.body = 300ms;
  timeouts.idle = 300ms;
  timeouts.send = 300ms;
  TestServer server(addRoutes, http::kMaxConnections, timeouts);
  std::this_thread::sleep_for(100ms);
  RawClient silent(server.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.readAll(3s), "");  // closed without a word
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(silent.closedByPeer(1s));
  // And the server serves on.
  RawClient next(server.port());
  EXPECT_EQ(next.roundTrip(request("GET", "/fast")).status, 200);
}

}  // namespace
