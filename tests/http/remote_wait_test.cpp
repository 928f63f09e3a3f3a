// ctest-labels: concurrency
// Handlers that wait on a remote peer say so first: the server keeps serving
// the other connections with further workers, and stops cleanly with them.
#include "http/remote_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/gate.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using testing_support::Gate;
using testing_support::RawClient;
using testing_support::request;
using testing_support::TestServer;

TEST(RemoteWait, OutsideAWorkerItDoesNothing) {
  http::beforeRemoteWait();  // no server on this thread: nothing to tell, nothing to crash
  SUCCEED();
}

TEST(RemoteWait, MoreRemoteWaitsThanWorkersStillLeaveTheOthersServed) {
  auto gate = std::make_shared<Gate>();
  auto server = std::make_unique<TestServer>([gate](http::App& app) {
    app.get("/remote", [gate](http::RequestContext& ctx) {
      http::beforeRemoteWait();
      gate->wait();
      ctx.sendText("back");
      return http::Error();
    });
    app.get("/fast", [](http::RequestContext& ctx) {
      ctx.sendText("fast");
      return http::Error();
    });
  });
  const int waits = server->server().workers() + 4;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < waits; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server->port()));
    waiting.back()->send(request("GET", "/remote"));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gate->waiting.load() < waits && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(gate->waiting.load(), waits) << "every waiting request has a worker of its own";
  EXPECT_GT(server->server().workers(), waits);
  RawClient fast(server->port());
  fast.send(request("GET", "/fast"));
  testing_support::RawResponse r = fast.read(false, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fast");
  gate->release();
  for (auto& c : waiting) EXPECT_EQ(c->read(false, std::chrono::seconds(5)).body, "back");
  server.reset();  // the workers started for the waits end with the server
}

}  // namespace
