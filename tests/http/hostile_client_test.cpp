// ctest-labels: concurrency
// Clients that do not play along: they pipeline without reading, read a large
// answer slowly, send a head or a body a byte at a time or not at all, or stay
// idle, or trickle bodies to hold memory. Each costs only its own connection:
// the others are answered at once, the time-outs (shortened here through the
// server's options) end them, and the bodies held together stay within the
// server's body budget (made small here).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/cpu_count.h"
#include "http/scheduler.h"
#include "http/server/server.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;
using testing_support::TestServer;

constexpr std::size_t kMediumAnswer = 8192;
constexpr std::size_t kLargeAnswer = 16 << 20;  // more than the loopback socket buffers hold

void addRoutes(http::App& app) {
  app.get("/medium", [](http::RequestContext& ctx) {
    ctx.sendText(std::string(kMediumAnswer, 'm'));
    return http::Error();
  });
  app.get("/large", [](http::RequestContext& ctx) {
    ctx.sendText(std::string(kLargeAnswer, 'l'));
    return http::Error();
  });
  app.get("/fast", [](http::RequestContext& ctx) {
    ctx.sendText("fast");
    return http::Error();
  });
  app.add("POST", "/echo", [](http::RequestContext& ctx) {
    ctx.sendText(ctx.requestBody());
    return http::Error();
  });
  app.add("POST", "/waiting-size", [](http::RequestContext& ctx) -> http::Task {
    co_await http::delay(100ms);  // the body is held while its chain waits
    ctx.sendText(std::to_string(ctx.requestBody().size()));
    co_return http::Error();
  });
}

http::Timeouts shortTimeouts() {
  http::Timeouts t;
  t.head = 400ms;
  t.body = 400ms;
  t.idle = 400ms;
  t.send = 400ms;
  return t;
}

// Sends as much of bytes as the socket takes without waiting.
void sendWhatFits(RawClient& client, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A probe: each of its requests must be answered within a second.
void expectProbeServed(int port, int requests = 20) {
  RawClient probe(port);
  for (int i = 0; i < requests; ++i) {
    probe.send(request("GET", "/fast"));
    RawResponse r = probe.read(false, 1s);
    ASSERT_EQ(r.status, 200) << "probe request " << i << " not answered within 1 s";
    ASSERT_EQ(r.body, "fast");
  }
}

std::string pipelined(std::string_view target, int count) {
  std::string one = request("GET", target);
  std::string all;
  all.reserve(one.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) all += one;
  return all;
}

TEST(HostileClient, PipelinersThatNeverReadDoNotHoldUpOthers) {
  TestServer server(addRoutes);
  std::string flood = pipelined("/medium", 4000);
  std::vector<std::unique_ptr<RawClient>> pipeliners;
  for (int i = 0; i < http::availableCpus() + 1; ++i) {
    pipeliners.push_back(std::make_unique<RawClient>(server.port()));
    sendWhatFits(*pipeliners.back(), flood);
  }
  std::this_thread::sleep_for(200ms);
  expectProbeServed(server.port());
  // A pipeliner that starts reading gets its answers, in order and whole.
  for (int i = 0; i < 50; ++i) {
    RawResponse r = pipeliners.front()->read(false, 2s);
    ASSERT_EQ(r.status, 200) << "answer " << i;
    ASSERT_EQ(r.body.size(), kMediumAnswer);
  }
}

TEST(HostileClient, ASlowReaderOfALargeAnswerHoldsUpOnlyItself) {
  TestServer server(addRoutes);
  RawClient slow(server.port());
  slow.send(request("GET", "/large"));
  std::this_thread::sleep_for(100ms);
  expectProbeServed(server.port());
  // The slow reader still gets all of its answer.
  RawResponse r = slow.read(false, 30s);  // generous for the sanitizers; about 0.1 s in a plain build
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kLargeAnswer);
}

void expectTimeoutAnswer(RawClient& client, std::chrono::steady_clock::time_point since,
                         std::chrono::milliseconds limit) {
  RawResponse r = client.read(false, 5s);
  auto waited = std::chrono::steady_clock::now() - since;
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "Request Timeout");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(client.closedByPeer(2s));
  EXPECT_GE(waited, limit);
}

TEST(HostileClient, AStalledHeadOrBodyIsAnswered408AtTheTimeout) {
  struct Case {
    const char* name;
    const char* bytes;  // sent at once, then nothing
  } cases[] = {
      {"head without its end", "GET /fast HTTP/1.1\r\nHost: x\r\n"},
      {"one byte of a 4 MiB body", "POST /echo HTTP/1.1\r\nContent-Length: 4194304\r\n\r\nx"},
      {"part of a chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
  };
  TestServer server(addRoutes, http::kMaxConnections, shortTimeouts());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient stalled(server.port());
    auto start = std::chrono::steady_clock::now();
    stalled.send(c.bytes);
    expectTimeoutAnswer(stalled, start, 400ms);
  }
}

TEST(HostileClient, AHeadTrickledByteByByteIsTimedFromItsFirstByte) {
  TestServer server(addRoutes, http::kMaxConnections, shortTimeouts());
  RawClient trickle(server.port());
  auto start = std::chrono::steady_clock::now();
  std::string head = "GET /fast HTTP/1.1\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n";
  bool answered = false;
  for (char c : head) {
    trickle.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(50ms);
    if (std::chrono::steady_clock::now() - start > 1500ms) break;
  }
  RawResponse r = trickle.read(false, 3s);
  answered = r.status == 408;
  EXPECT_TRUE(answered) << r.raw;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(HostileClient, ABodyAfterContinueThatNeverComesIsAnswered408) {
  TestServer server(addRoutes, http::kMaxConnections, shortTimeouts());
  RawClient stalled(server.port());
  stalled.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  RawResponse interim = stalled.read(false, 2s);
  EXPECT_EQ(interim.status, 100);
  expectTimeoutAnswer(stalled, std::chrono::steady_clock::now(), 300ms);
}

TEST(HostileClient, ABodyThatKeepsComingIsRead) {
  TestServer server(addRoutes, http::kMaxConnections, shortTimeouts());
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nContent-Length: 6\r\n\r\n");
  for (char c : std::string("abcdef")) {
    std::this_thread::sleep_for(150ms);  // each pause shorter than the body time-out, together longer
    client.send(std::string_view(&c, 1));
  }
  RawResponse r = client.read(false, 2s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcdef");
}

TEST(HostileClient, AnIdleKeptAliveConnectionIsClosedQuietly) {
  TestServer server(addRoutes, http::kMaxConnections, shortTimeouts());
  RawClient idle(server.port());
  ASSERT_EQ(idle.roundTrip(request("GET", "/fast")).status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.readAll(3s), "");  // closed without a word
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(idle.closedByPeer(1s));
}

TEST(HostileClient, AClientThatTakesNothingOfItsAnswerIsDropped) {
  TestServer server(addRoutes, http::kMaxConnections, shortTimeouts());
  {
    RawClient taker(server.port());
    taker.send(request("GET", "/large"));
    auto start = std::chrono::steady_clock::now();
    auto waitFor = [&](int open) {
      while (server.server().openConnections() != open && std::chrono::steady_clock::now() < start + 4s) {
        std::this_thread::sleep_for(10ms);
      }
      return server.server().openConnections() == open;
    };
    ASSERT_TRUE(waitFor(1));
    // It never reads; the server gives up on it after the send time-out.
    EXPECT_TRUE(waitFor(0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  expectProbeServed(server.port(), 3);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 2s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string postHead(std::string_view target, std::size_t length) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

constexpr std::size_t kBudget = 512 << 10;
constexpr std::size_t kBody = 256 << 10;  // with its growth, room for one such body, not two
constexpr std::size_t kHeldPart = 200 << 10;

void expectRefusedForTheBudget(int port) {
  RawClient other(port);
  other.send(postHead("/echo", kBody) + std::string(kBody, 'o'));
  RawResponse r = other.read(false, 2s);
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_EQ(r.body, "Service Unavailable");
  EXPECT_EQ(r.header("Retry-After"), "1");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(other.closedByPeer(2s));
}

// One body holds most of the budget: another that would pass it is refused,
// and each way the first one ends gives its share back at once.
TEST(HostileClient, ABodyPastTheBudgetIs503AndEveryEndOfABodyGivesItsShareBack) {
  struct Case {
    const char* name;
    std::string bytes;  // what the holder sends: a head and part of its body
    std::function<void(std::unique_ptr<RawClient>&)> end;
    int status;  // the holder's answer; 0 none
  } cases[] = {
      {"answered after its chain waited", postHead("/waiting-size", kBody) + std::string(kHeldPart, 'h'),
       [](auto& holder) { holder->send(std::string(kBody - kHeldPart, 'h')); }, 200},
      {"timed out", postHead("/echo", kBody) + std::string(kHeldPart, 'h'), [](auto&) {}, 408},
      {"client gone", postHead("/echo", kBody) + std::string(kHeldPart, 'h'), [](auto& holder) { holder.reset(); },
       0},
      {"refused as malformed",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n32000\r\n" +
           std::string(kHeldPart, 'h'),
       [](auto& holder) { holder->send("XX"); }, 400},
  };
  http::Timeouts t = shortTimeouts();
  t.body = 1s;  // the holder stays silent while the other body is refused
  TestServer server(addRoutes, http::kMaxConnections, t, kBudget);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = std::make_unique<RawClient>(server.port());
    holder->send(c.bytes);
    ASSERT_TRUE(eventually([&] { return server.server().bodyBytesHeld() >= kHeldPart; }));
    expectRefusedForTheBudget(server.port());
    c.end(holder);
    if (c.status != 0) {
      EXPECT_EQ(holder->read(false, 2s).status, c.status);
    }
    EXPECT_TRUE(eventually([&] { return server.server().bodyBytesHeld() == 0; }))
        << server.server().bodyBytesHeld() << " bytes still held";
    RawClient later(server.port());
    RawResponse r = later.roundTrip(postHead("/echo", kBody) + std::string(kBody, 'l'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), kBody);
  }
  EXPECT_EQ(server.server().bodyBytesHeld(), 0u);
}

// A body that keeps coming, each byte under the silence limit, is answered
// 408 once its average rate since it began is below the minimum (after the
// first second here).
TEST(HostileClient, ABodyBelowTheMinimumAverageRateIsAnswered408) {
  struct Case {
    const char* name;
    std::size_t first;  // bytes sent at once after the head
    std::size_t piece;  // then every 100 ms
    int status;
    std::chrono::milliseconds earliest;  // of the answer, from the head
  } cases[] = {
      {"a byte at a time from the start", 0, 1, 408, 1000ms},
      {"its first bytes at once, then a trickle", 1500, 1, 408, 1500ms},  // 1500 bytes earn 1.5 s
      {"fast enough throughout", 0, 200, 200, 1400ms},
  };
  http::Timeouts t = shortTimeouts();
  t.bodyRateAfter = 1s;
  t.minBodyRate = 1000;
  TestServer server(addRoutes, http::kMaxConnections, t);
  constexpr std::size_t kLength = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    auto start = std::chrono::steady_clock::now();
    client.send(postHead("/echo", kLength) + std::string(c.first, 'r'));
    std::size_t sent = c.first;
    RawResponse r;
    while (r.status == 0 && std::chrono::steady_clock::now() - start < 4s) {
      r = client.read(false, 100ms);
      if (r.status != 0 || sent == kLength) continue;
      std::size_t piece = std::min(c.piece, kLength - sent);
      client.send(std::string(piece, 'r'));
      sent += piece;
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_GE(took, c.earliest);
    EXPECT_LT(took, c.earliest + 1s);
    if (c.status == 408) {
      EXPECT_EQ(r.body, "Request Timeout");
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(client.closedByPeer(2s));
    }
  }
}

}  // namespace
