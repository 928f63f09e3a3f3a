// ctest-labels: concurrency
// Two instances of the real binary behind HAProxy, sharing their idempotency
// store through a real redis-server, each in its own network namespace (see
// support/instance_lab.h): replay across instances, one run for a key sent to
// both at once, Redis going away and coming back, a lock holder killed, and a
// rolling restart under load that loses no request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stages/idempotency/redis/redis_client.h"
#include "support/instance_lab.h"
#include "support/raw_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::countLogLines;
using testing_support::InstanceLab;
using testing_support::ChildProcess;
using testing_support::RawClient;
using testing_support::RawResponse;

// The octet that selects an instance: the lab's start, wait and address calls all take it.
constexpr int kA = 11;
constexpr int kB = 12;

// A key of the required 36 bytes, unique per tag and number.
std::string keyFor(std::string_view tag, int n) {
  // For example "killed" and 1 give "killed-1-" followed by 27 times k. The resize would also cut
  // a longer text, so a tag must leave room for its number or different keys would become equal.
  std::string key = std::string(tag) + "-" + std::to_string(n) + "-";
  key.resize(36, 'k');
  return key;
}

std::string unsafeRequest(std::string_view method, std::string_view path, const std::string& key) {
  // The explicit zero length ends the request at the blank line, so the server waits for no body.
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: lab\r\nX-Idempotency-Key: " + key +
         "\r\nContent-Length: 0\r\n\r\n";
}

class SeveralInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Comes before any process or socket is made, so that they all live in the private network. A
    // skip returns from here with lab_ still null, and gtest then does not run the test body.
    if (!InstanceLab::enterPrivateNetwork(why)) GTEST_SKIP() << why;
    lab_ = std::make_unique<InstanceLab>(std::vector<int>{kA, kB});
    a_ = lab_->startInstance(kA, {});
    b_ = lab_->startInstance(kB, {});
    ASSERT_TRUE(lab_->waitUntilServing(kA, 10s));
    ASSERT_TRUE(lab_->waitUntilServing(kB, 10s));
  }

  RawResponse direct(int octet, const std::string& bytes) {
    RawClient client(3000, lab_->instanceAddress(octet).c_str());
    return client.roundTrip(bytes);
  }
  RawResponse balanced(const std::string& bytes) {
    RawClient client(InstanceLab::kBalancerPort);
    return client.roundTrip(bytes);
  }
  // A reaches Redis through a relay on kRelayPort, so that its request can be caught holding the lock.
  static constexpr int kRelayPort = 6380;
  bool restartAThroughTheRelay() {
    a_.reset();
    a_ = lab_->startInstance(kA, {"IDEMPOTENCY_REDIS_URL=redis://" + std::string(InstanceLab::kBridgeAddress) + ":" +
                                  std::to_string(kRelayPort) + "/0"});
    return lab_->waitUntilServing(kA, 10s);
  }
  // Lines in both instances' logs once they are written (a line goes out just before its answer).
  int linesOverBoth(std::string_view method, std::string_view path) {
    return countLogLines(a_->stdoutText(), method, path) + countLogLines(b_->stdoutText(), method, path);
  }

  // Declared before the processes so that it outlives them: members are destroyed in reverse
  // order, b_, a_ and then the lab.
  std::unique_ptr<InstanceLab> lab_;
  std::unique_ptr<ChildProcess> a_, b_;
};

TEST_F(SeveralInstances, TheSecondInstanceReplaysTheFirstOnesAnswer) {
  std::string key = keyFor("replay", 1);
  RawResponse first = direct(kA, unsafeRequest("PUT", "/v1/ansprechpartner/101", key));
  // Sent only after A's answer has been read, so B meets a finished request here; the next test
  // covers two that overlap.
  RawResponse second = direct(kB, unsafeRequest("PUT", "/v1/ansprechpartner/101", key));
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(second.all("X-Request-Id").size(), 2u) << "its own id and the stored one";
  EXPECT_EQ(countLogLines(a_->stdoutText(), "PUT", "/v1/ansprechpartner/101"), 1);
  EXPECT_EQ(countLogLines(b_->stdoutText(), "PUT", "/v1/ansprechpartner/101"), 0) << "B ran no handler";
}

TEST_F(SeveralInstances, TheSameKeyAtBothAtOnceRunsTheHandlerOnce) {
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    std::string key = keyFor("both", i);
    // A path of its own for each round, 2000 to 2019, lets the log count below name the round in
    // which a handler ran twice or not at all.
    std::string path = "/v1/ansprechpartner/" + std::to_string(2000 + i);
    // Both connections are open before either request goes out, so that connecting does not pull
    // the two sends apart.
    RawClient toA(3000, lab_->instanceAddress(kA).c_str());
    RawClient toB(3000, lab_->instanceAddress(kB).c_str());
    std::string bytes = unsafeRequest("PUT", path, key);
    // Both sent before either answer is read.
    toA.send(bytes);
    toB.send(bytes);
    RawResponse ra = toA.read();
    RawResponse rb = toB.read();
    ASSERT_EQ(ra.status, 200) << ra.raw;
    ASSERT_EQ(rb.status, 200) << rb.raw;
    EXPECT_EQ(ra.body, rb.body);
  }
  // Gives the last log lines time to arrive from the children before they are counted.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < kRounds; ++i) {
    std::string path = "/v1/ansprechpartner/" + std::to_string(2000 + i);
    EXPECT_EQ(linesOverBoth("PUT", path), 1) << path;
  }
}

TEST_F(SeveralInstances, RedisDownGivesTheStoreErrorsAndServingGoesOn) {
  lab_->stopRedis();
  for (int i = 0; i < 4; ++i) {
    RawResponse r = balanced(unsafeRequest("POST", "/v1/ansprechpartner/new", keyFor("down", i)));
    EXPECT_EQ(r.status, 500) << r.raw;
    // Only the fixed start is compared; the connection error that follows the last colon is left
    // open.
    EXPECT_TRUE(r.body.starts_with("failed to write cached response at fastpath: failed to read response: redis redis://" +
                                   std::string(InstanceLab::kBridgeAddress) + ":6379/0: "))
        << r.body;
    RawResponse plain = balanced("GET /v1/ansprechpartner/1 HTTP/1.1\r\nHost: lab\r\n\r\n");
    EXPECT_EQ(plain.status, 200) << "requests without a key are served as usual";
  }
  ASSERT_TRUE(lab_->startRedis());
  std::this_thread::sleep_for(300ms);  // past the pools' reconnect pause
  std::string key = keyFor("back", 1);
  std::string bytes = unsafeRequest("PUT", "/v1/ansprechpartner/301", key);
  // Each instance may drop one connection that the restart broke; then both work.
  int ok = 0;
  // Stops at the second 200. If both instances first fail on a broken connection, the answers run
  // 500, 500, 200, 200 and the loop ends after four of its six tries.
  for (int i = 0; i < 6 && ok < 2; ++i) ok += balanced(bytes).status == 200 ? 1 : 0;
  EXPECT_EQ(ok, 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(linesOverBoth("PUT", "/v1/ansprechpartner/301"), 1) << "the second was a replay";
  // A wait of zero only polls: -1 means that the process has not ended.
  EXPECT_EQ(a_->wait(0ms), -1) << "A still runs";
  EXPECT_EQ(b_->wait(0ms), -1) << "B still runs";
}

// A TCP relay to Redis for one instance. Once armed, it forwards that
// instance's commands until the first one that takes a key's lock and then holds
// back everything it sends: its request keeps the lock and waits (up to its
// command time-out) to store the answer, so that it can be killed while holding.
// Armed for replies instead, it holds back Redis's replies from that command on
// until released: the instance has taken the lock but does not know it yet, so
// it can be stopped while holding, before it runs the handler.
class HoldingRelay {
 public:
  HoldingRelay(const std::string& address, int listenPort, int redisPort) : redisPort_(redisPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = addressOf(address, listenPort);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0) {
      ADD_FAILURE() << "relay cannot listen";
    }
    address_ = address;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HoldingRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  void arm() { armed_ = true; }
  bool holding() const { return holding_; }
  void armReplies() { armedReplies_ = true; }
  bool holdingReplies() const { return holdingReplies_; }
  void releaseReplies() { holdingReplies_ = false; }

 private:
  static sockaddr_in addressOf(const std::string& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
  }
  void acceptLoop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = addressOf(address_, redisPort_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }
  void pump(int from, int to, bool fromInstance) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (fromInstance && holding_) continue;  // held back: never reaches Redis
      bool takesLock = std::string_view(buf, static_cast<std::size_t>(n)).find("NX") != std::string_view::npos;
      // Set before the command reaches Redis, so that its reply is held.
      if (fromInstance && armedReplies_ && takesLock) {
        armedReplies_ = false;
        holdingReplies_ = true;
      }
      while (!fromInstance && holdingReplies_ && !stopping_) std::this_thread::sleep_for(1ms);
      if (::write(to, buf, static_cast<std::size_t>(n)) != n) break;
      if (fromInstance && armed_ && takesLock) holding_ = true;
    }
    ::shutdown(to, SHUT_WR);
  }

  int redisPort_;
  std::string address_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> holding_{false};
  std::atomic<bool> armedReplies_{false};
  std::atomic<bool> holdingReplies_{false};
  std::mutex mutex_;  // guards fds_ and pumps_
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

TEST_F(SeveralInstances, AKilledLockHoldersKeyIsFreeAfterTheLease) {
  HoldingRelay relay(InstanceLab::kBridgeAddress, kRelayPort, 6379);
  ASSERT_TRUE(restartAThroughTheRelay());
  relay.arm();
  std::string key = keyFor("killed", 1);
  RawClient holder(3000, lab_->instanceAddress(kA).c_str());
  holder.send(unsafeRequest("POST", "/v1/ansprechpartner/new", key));
  for (int i = 0; i < 200 && !relay.holding(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(relay.holding()) << "A took the key's lock";
  stages::RedisEndpoint endpoint;
  endpoint.host = InstanceLab::kBridgeAddress;
  stages::RedisPool redis(endpoint);
  stages::RedisReply reply;
  ASSERT_FALSE(redis.command({"EXISTS", "idempotency:{" + key + "}:lock"}, reply));
  ASSERT_EQ(reply.integer, 1) << "the lock is in Redis";
  // Killed while it waits to store its answer (its command time-out is 1 s).
  a_->signal(SIGKILL);
  EXPECT_EQ(a_->wait(5s), 128 + SIGKILL);
  auto start = std::chrono::steady_clock::now();
  RawClient toB(3000, lab_->instanceAddress(kB).c_str());
  toB.send(unsafeRequest("POST", "/v1/ansprechpartner/new", key));
  RawResponse r = toB.read(false, 15s);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "Hello");
  EXPECT_GT(waited, 1s) << "B waited for the dead holder's lease";
  EXPECT_LT(waited, 8s) << "at most one lease of 5 s";
  EXPECT_EQ(countLogLines(b_->stdoutText(), "POST", "/v1/ansprechpartner/new"), 1);
}

TEST_F(SeveralInstances, AHolderPausedPastItsLeaseAnswersWithTheAnswerStoredFirst) {
  HoldingRelay relay(InstanceLab::kBridgeAddress, kRelayPort, 6379);
  ASSERT_TRUE(restartAThroughTheRelay());
  relay.armReplies();
  const std::string request = unsafeRequest("POST", "/v1/ansprechpartner/new", keyFor("paused", 1));
  RawClient holder(3000, lab_->instanceAddress(kA).c_str());
  holder.send(request);
  for (int i = 0; i < 200 && !relay.holdingReplies(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(relay.holdingReplies()) << "A took the key's lock";
  // Stopped holding the lock, as in a long pause of its process; its lease is not renewed.
  a_->signal(SIGSTOP);
  relay.releaseReplies();
  auto start = std::chrono::steady_clock::now();
  RawClient toB(3000, lab_->instanceAddress(kB).c_str());
  toB.send(request);
  RawResponse second = toB.read(false, 15s);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_GT(waited, 3s) << "B waited for the lease, less the time it took A to be stopped";
  ASSERT_EQ(second.all("X-Request-Id").size(), 1u) << "B ran the handler";
  const std::string storedId = second.header("X-Request-Id");
  a_->signal(SIGCONT);
  RawResponse late = holder.read(false, 10s);
  ASSERT_EQ(late.status, 200) << late.raw;
  EXPECT_EQ(late.body, "Hello");
  auto lateIds = late.all("X-Request-Id");
  ASSERT_EQ(lateIds.size(), 2u) << "A's own id and the stored one: " << late.raw;
  EXPECT_EQ(lateIds[1], storedId) << "A answered with the answer stored first";
  EXPECT_NE(a_->stderrText().find("ran twice: its lock lapsed while it ran"), std::string::npos) << a_->stderrText();
  for (int octet : {kA, kB, kA}) {
    RawResponse replay = direct(octet, request);
    auto ids = replay.all("X-Request-Id");
    ASSERT_EQ(ids.size(), 2u) << replay.raw;
    EXPECT_EQ(ids[1], storedId) << "every later replay gets the answer stored first";
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(countLogLines(a_->stdoutText(), "POST", "/v1/ansprechpartner/new"), 1) << "A's late run";
  EXPECT_EQ(countLogLines(b_->stdoutText(), "POST", "/v1/ansprechpartner/new"), 1);
}

// A drain closes idle kept-alive connections at once (a balancer keeps some),
// lets a request in flight finish with "Connection: close", and exits with 0.
TEST_F(SeveralInstances, DrainingClosesIdleConnectionsAtOnceAndTheOthersAfterTheirAnswer) {
  a_.reset();
  a_ = lab_->startInstance(kA, {"DRAIN_SECONDS=5"});
  ASSERT_TRUE(lab_->waitUntilServing(kA, 10s));
  RawClient idle(3000, lab_->instanceAddress(kA).c_str());
  RawClient busy(3000, lab_->instanceAddress(kA).c_str());
  const std::string get = "GET /v1/ansprechpartner/1 HTTP/1.1\r\nHost: lab\r\n\r\n";
  RawResponse before = idle.roundTrip(get);
  ASSERT_EQ(before.status, 200);
  EXPECT_FALSE(before.has("Connection"));
  // Half a request is in flight when the signal comes.
  busy.send(get.substr(0, 20));
  std::this_thread::sleep_for(100ms);
  a_->signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(RawClient(3000, lab_->instanceAddress(kA).c_str()).connected()) << "the listener is closed";
  EXPECT_TRUE(idle.closedByPeer()) << "an idle kept-alive connection closes at once";
  EXPECT_EQ(a_->wait(0ms), -1) << "still serving the request in flight";
  busy.send(get.substr(20));
  RawResponse after = busy.read();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.header("Connection"), "close");
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_EQ(a_->wait(3s), 0);
  EXPECT_NE(a_->stderrText().find("drained after Terminated in "), std::string::npos) << a_->stderrText();
}

// One client of the steady load: fresh keys, one request at a time over a
// kept-alive connection through the balancer, a new connection when it closes.
struct LoadClient {
  // Counted before the answer is known, so a lost answer leaves ok behind sent.
  int sent = 0;
  int ok = 0;
  std::vector<std::string> failures;

  void run(int id, const std::atomic<bool>& stop) {
    std::unique_ptr<RawClient> client;
    while (!stop.load() && sent < 20000) {
      if (!client || !client->connected()) client = std::make_unique<RawClient>(InstanceLab::kBalancerPort);
      ++sent;
      // The client's id and its running count make the key unique, as in "load2-17-" with its
      // filler, so no request is a replay and each should be logged.
      RawResponse r = client->roundTrip(unsafeRequest("POST", "/v1/ansprechpartner/new", keyFor("load" + std::to_string(id), sent)));
      if (r.status == 200 && r.body == "Hello") {
        ++ok;
      } else if (failures.size() < 5) {
        failures.push_back(std::to_string(r.status) + " " + r.body);
      }
      // Dropped before the next request, which would otherwise go into a connection the other side
      // is closing.
      if (r.status == 0 || r.header("Connection") == "close") client.reset();
      std::this_thread::sleep_for(2ms);
    }
  }
};

TEST_F(SeveralInstances, ARollingRestartUnderLoadLosesNoRequest) {
  // Both started again, now with draining.
  a_.reset();
  b_.reset();
  // Keeps all four runs until the end so that their logs can be counted: 0 and 1 are the first A
  // and B, 2 and 3 their successors.
  std::vector<std::unique_ptr<ChildProcess>> runs;
  runs.push_back(lab_->startInstance(kA, {"DRAIN_SECONDS=5"}));
  runs.push_back(lab_->startInstance(kB, {"DRAIN_SECONDS=5"}));
  ASSERT_TRUE(lab_->waitUntilServing(kA, 10s));
  ASSERT_TRUE(lab_->waitUntilServing(kB, 10s));
  constexpr int kClients = 4;
  std::atomic<bool> stop{false};
  // Sized once and never grown, because the threads work on its elements by reference.
  std::vector<LoadClient> clients(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back([&, i] { clients[i].run(i, stop); });
  std::this_thread::sleep_for(500ms);
  for (int octet : {kA, kB}) {
    // The reference survives the push_back below: the vector may move its pointers, but the
    // process objects stay where they are.
    ChildProcess& old = *runs[octet == kA ? 0 : 1];
    old.signal(SIGTERM);
    // Waits longer than the 5 s drain, so that a drain using its full time can still end in time.
    EXPECT_EQ(old.wait(7s), 0) << old.stderrText();
    EXPECT_NE(old.stderrText().find("drained after Terminated in "), std::string::npos) << old.stderrText();
    runs.push_back(lab_->startInstance(octet, {"DRAIN_SECONDS=5"}));
    // The next instance is stopped only after this one serves again, so at least one is up at any
    // moment.
    EXPECT_TRUE(lab_->waitUntilServing(octet, 10s));
    std::this_thread::sleep_for(300ms);
  }
  stop = true;
  // After the joins the counters can be read without a lock.
  for (std::thread& t : threads) t.join();
  int sent = 0, ok = 0;
  for (const LoadClient& c : clients) {
    sent += c.sent;
    ok += c.ok;
    for (const std::string& f : c.failures) ADD_FAILURE() << "failed request: " << f;
  }
  EXPECT_EQ(ok, sent) << lab_->balancerLog();
  EXPECT_GT(sent, 400) << "a steady load the whole time";
  std::this_thread::sleep_for(100ms);
  int logged = 0;
  for (const auto& run : runs) logged += countLogLines(run->stdoutText(), "POST", "/v1/ansprechpartner/new");
  // Also catches a request that was run twice, for example by a retry on the other instance:
  // logged would then exceed sent.
  EXPECT_EQ(logged, sent) << "every request logged once, over the four runs";
  // The first two runs served some of them before their restart.
  EXPECT_GT(countLogLines(runs[0]->stdoutText(), "POST", "/v1/ansprechpartner/new"), 0);
  EXPECT_GT(countLogLines(runs[2]->stdoutText(), "POST", "/v1/ansprechpartner/new"), 0);
}

}  // namespace
