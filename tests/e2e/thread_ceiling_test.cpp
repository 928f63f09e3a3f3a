// ctest-labels: concurrency
// A process-count limit on the service: it never aborts; work that blocks a
// thread of the blocking pool (timed profiles) beyond the thread ceiling is
// answered 503 with Retry-After at once, and ordinary requests are served
// meanwhile. Once the blocking clients go, their room comes back. Waiters on
// one idempotency key hold no thread at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/forked_service.h"
#include "http/cpu_count.h"
#include "http/scheduler.h"
#include "http/thread_budget.h"
#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace {

using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;
using Clock = std::chrono::steady_clock;

// Bodies are compared with this text byte for byte, so a change in the JSON's field order or
// spacing fails the checks too.
constexpr std::string_view kFirst = R"({"id":1,"firstname":"Ilvana","lastname":"Drosch"})";
// The holder and all the waiters send this same key, which is what makes their requests meet on
// one idempotent answer.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123";

// A process-count limit whose ceiling leaves room for about `slots` blocking
// requests beside the threads the service starts with.
long limitFor(int slots) {
  int threads = http::availableCpus() + 8;
  // Multiplying before dividing loses less to integer truncation, and the 1 makes up for the rest.
  // With 4 CPUs and 8 slots: 12 threads, 12 + 16 = 28, 28 * 4 / 3 = 37, so the limit is 38.
  return (threads + 2 * slots) * 4 / 3 + 1;
}

// Each call opens a new connection, so a true result shows that the service still accepts clients
// as well as answering them.
bool servesFirstWithin(int port, std::chrono::milliseconds timeout) {
  RawClient client(port);
  client.send(request("GET", "/v1/ansprechpartner/1"));
  RawResponse r = client.read(false, timeout);
  return r.status == 200 && r.body == kFirst;
}

bool answered(const RawClient& client) {
  // A zero timeout makes this a snapshot that takes no bytes off the socket. poll also reports a
  // hangup or an error, so a connection the peer closed counts as answered and is then read by
  // split().
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Each request on a connection of its own.
std::vector<std::unique_ptr<RawClient>> sendEach(int port, const std::string& bytes, int count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  // Nothing is read here, so all the requests are outstanding together; the returned clients must
  // be kept alive for as long as their requests should go on.
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send(bytes);
  }
  return clients;
}

struct Split {
  int refused = 0;  // answered 503 with Retry-After
  int other = 0;    // answered otherwise
  int waiting = 0;  // not answered yet: these stay in the list
};

// Sorts the clients by their state at this moment. Answered ones are read and dropped, unanswered
// ones stay in the caller's list in their old order, so a later read touches only those still
// pending.
Split split(std::vector<std::unique_ptr<RawClient>>& clients) {
  Split s;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (auto& c : clients) {
    if (!answered(*c)) {
      waiting.push_back(std::move(c));
      continue;
    }
    RawResponse r = c->read(false, std::chrono::seconds(2));
    // All three conditions must hold: a 503 without the header lands in other, which the tests
    // expect to be 0.
    if (r.status == 503 && r.header("Retry-After") == "1" && r.body.starts_with("Service Unavailable")) {
      ++s.refused;
    } else {
      ++s.other;
    }
  }
  // Counted before the move below, after which the local list's contents are unspecified.
  s.waiting = static_cast<int>(waiting.size());
  clients = std::move(waiting);
  return s;
}

void expectServedMeanwhile(int port) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(servesFirstWithin(port, std::chrono::seconds(1))) << i;
}

TEST(ThreadCeiling, RealBinaryUnderAProcessLimitRefusesTimedProfilesBeyondItAndServesTheRest) {
#if !ANSP_PROFILING
  GTEST_SKIP() << "profiling is not built in";
#endif
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase("thread_ceiling");
  long limit = limitFor(8);
  // The same number is given as soft and hard limit, so the service cannot raise its own.
  std::string nproc = "--nproc=" + std::to_string(limit) + ":" + std::to_string(limit);
  // prlimit sets the limit and then executes the binary in its own process, so the signal and the
  // exit status further down belong to the service itself.
  testing_support::ChildProcess service(
      {"/usr/bin/prlimit", nproc, "--", ANSP_BINARY},
      testing_support::serviceEnvironment(pg.port(), pg.password(), "thread_ceiling"), nullptr);
  ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();
  int ceiling = http::threadCeiling({limit, http::kUnlimited, http::availableCpus()});
  // Keeps the burst below 400 connections on machines with many CPUs.
  ASSERT_LT(ceiling, 200);

  int count = 2 * ceiling;
  // Thirty seconds far outlasts the pause below, so an admitted profile is still unanswered when
  // split() looks.
  auto clients = sendEach(3000, request("GET", "/debug/pprof/heap?seconds=30"), count);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Split s = split(clients);
  // At most ceiling requests can hold a thread. With a ceiling of 28, 56 are sent and at least 28
  // must be refused.
  EXPECT_GE(s.refused, count - ceiling);
  EXPECT_GE(s.waiting, 1);
  EXPECT_EQ(s.other, 0);
  expectServedMeanwhile(3000);

  // The abandoned profiles end with their clients, and their room is free again.
  clients.clear();
  Clock::time_point gone = Clock::now();
  RawResponse next;
  // Room may come back with a delay, so a refusal is retried for up to two seconds.
  while (Clock::now() - gone < std::chrono::seconds(2)) {
    RawClient client(3000);
    next = client.roundTrip(request("GET", "/debug/pprof/heap?seconds=1"));
    if (next.status == 200) break;
  }
  EXPECT_EQ(next.status, 200) << next.raw;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 128 + SIGINT) << service.stderrText();
  // libstdc++ prints this word when an exception goes uncaught, as a failed thread start would.
  EXPECT_EQ(service.stderrText().find("terminate"), std::string::npos) << service.stderrText();
}

// Threads of a process, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word) {
    if (word == "Threads:") {
      int n = 0;
      in >> n;
      return n;
    }
  }
  // Also the result when the process is gone, so the tests check alive() besides the upper bound.
  return 0;
}

TEST(ThreadCeiling, WaitersOnOneKeyBeyondTheCeilingHoldNoThreadAndAllGetTheAnswer) {
  long limit = limitFor(8);
  e2e::ForkOptions options;
  options.processes = limit;
  options.stdoutFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  e2e::ForkedService service(options, [](http::App& app) {
    app.add("POST", "/slow", [](http::RequestContext& ctx) -> http::Task {
      // Suspends the coroutine instead of blocking its thread, so the request being waited on
      // holds no thread either.
      co_await http::delay(std::chrono::seconds(2));
      ctx.sendText("slow answer");
      co_return http::Error();
    });
  });
  ::close(options.stdoutFd);
  ASSERT_NE(service.port(), 0);
  int ceiling = http::threadCeiling({limit, http::kUnlimited, http::availableCpus()});
  std::string post = request("POST", "/slow", {{"X-Idempotency-Key", kKey}});

  RawClient holder(service.port());
  holder.send(post);
  // Lets the holder's request start first. The waiters are then checked about 900 ms into its
  // two-second delay, before an answer exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int count = 2 * ceiling;
  auto waiters = sendEach(service.port(), post, count);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  Split early = split(waiters);
  EXPECT_EQ(early.refused, 0);
  EXPECT_EQ(early.waiting, count);
  EXPECT_EQ(early.other, 0);
  EXPECT_LE(threadsOf(service.pid()), ceiling);
  expectServedMeanwhile(service.port());

  RawResponse first = holder.read(false, std::chrono::seconds(5));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "slow answer");
  int replayed = 0;
  for (const auto& w : waiters) {
    RawResponse r = w->read(false, std::chrono::seconds(3));
    if (r.status == 200 && r.body == "slow answer") ++replayed;
  }
  // split() left only the pending clients in the list, so each of them must receive the holder's
  // answer.
  EXPECT_EQ(replayed, early.waiting);
  EXPECT_TRUE(service.alive());
}

TEST(ThreadCeiling, HandlersThatBlockGrowThePoolOnlyUpToTheCeiling) {
  long limit = limitFor(8);
  e2e::ForkOptions options;
  options.processes = limit;
  options.stdoutFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  e2e::ForkedService service(options, [](http::App& app) {
    app.get("/stuck", [](http::RequestContext& ctx) {
      // Blocks the thread on purpose, unlike the suspended delay in the test above.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      ctx.sendText("unstuck");
      return http::Error();
    });
  });
  ::close(options.stdoutFd);
  ASSERT_NE(service.port(), 0);
  int ceiling = http::threadCeiling({limit, http::kUnlimited, http::availableCpus()});
  // Sixteen more than the ceiling, so some requests must wait until a thread is free.
  int count = ceiling + 16;
  auto clients = sendEach(service.port(), request("GET", "/stuck"), count);
  int most = 0;
  // Ten samples over about 500 ms fall within the first handlers' 800 ms sleep, when the pool is
  // under most pressure.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most = std::max(most, threadsOf(service.pid()));
  }
  // Threads the sanitizers start themselves are not ours to count.
  EXPECT_LE(most, ceiling + 2);
  int served = 0;
  for (const auto& c : clients) {
    RawResponse r = c->read(false, std::chrono::seconds(5));
    if (r.status == 200 && r.body == "unstuck") ++served;
  }
  // Requests beyond the ceiling are expected to queue and be served late, not refused.
  EXPECT_EQ(served, count);
  EXPECT_TRUE(service.alive());
}

}  // namespace
