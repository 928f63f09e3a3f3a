// ctest-labels: concurrency alone
// Hostile clients against the whole service in a process of its own, where
// its resident memory and its threads are what is watched: stalled bodies
// cost neither a thread nor their announced length, trickled bodies hold
// no more than the body budget, the memory of a burst
// of large answers is given back after it, and a crowd of abandoned thread
// dumps neither starves other requests nor piles up threads, and a flood of
// fresh idempotency keys evicts no other client's stored answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/forked_service.h"
#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

constexpr std::size_t kLargeAnswer = 4 << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory hides the service's
#else
constexpr bool kSanitized = false;
#endif

int devNull() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

// A file without a name, for a child's standard error.
int unnamedFile() {
  char path[] = "/tmp/ansp-stderr-XXXXXX";
  int fd = mkstemp(path);
  ::unlink(path);
  return fd;
}

// What fd holds (its first 4 KiB), then closes it.
std::string takeContents(int fd) {
  std::string text(4096, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// The real service's environment on a fresh database of its own, with one setting more.
std::vector<std::string> environmentWith(const std::string& dbname, std::string setting) {
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase(dbname);
  std::vector<std::string> env = testing_support::serviceEnvironment(pg.port(), pg.password(), dbname);
  env.push_back(std::move(setting));
  return env;
}

void addLargeAnswer(http::App& app) {
  app.get("/test/large", [](http::RequestContext& ctx) {
    ctx.sendText(std::string(kLargeAnswer, 'l'));
    return http::Error();
  });
}

bool served(int port) {
  RawClient client(port);
  RawResponse r = client.roundTrip(request("GET", "/v1/ansprechpartner/1"));
  return r.status == 200;
}

// The whole service with its standard output discarded.
std::unique_ptr<e2e::ForkedService> startQuiet() {
  int out = devNull();
  auto service = std::make_unique<e2e::ForkedService>(e2e::ForkOptions{.stdoutFd = out});
  ::close(out);
  return service;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Bounds: 200 stalled bodies add at most 16 MB of resident memory (each holds
// its head's 4 KiB buffer and the byte it sent, not the 4 MiB it announced)
// and no thread.
TEST(HostileProcess, StalledBodiesCostNeitherThreadsNorTheirAnnouncedLength) {
  auto quiet = startQuiet();
  e2e::ForkedService& service = *quiet;
  ASSERT_NE(service.port(), 0);
  ASSERT_TRUE(served(service.port()));
  long rssBefore = service.rssKb();
  long threadsBefore = service.threads();
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<RawClient>(service.port()));
    stalled.back()->send("POST /v1/ansprechpartner/new HTTP/1.1\r\nContent-Length: 4194304\r\n\r\nx");
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(served(service.port()));
  EXPECT_LE(service.threads(), threadsBefore) << "threads grew from " << threadsBefore;
  if (!kSanitized) {
    EXPECT_LE(service.rssKb() - rssBefore, 16 * 1024) << "resident set grew from " << rssBefore << " kB";
  }
  for (auto& c : stalled) EXPECT_FALSE(c->closedByPeer(0ms));
  EXPECT_TRUE(service.alive());
}

// Bound: 200 clients that send all but 1,000 bytes of a 4 MiB body and then
// trickle add at most the body budget (64 MiB) to the resident set: the
// bodies past it are refused with 503 as they grow. Once the clients leave,
// bodies are read again and the memory goes back within 5 s.
TEST(HostileProcess, TrickledBodiesHoldAtMostTheBodyBudget) {
  constexpr std::size_t kBody = 4194304;
  auto quiet = startQuiet();
  e2e::ForkedService& service = *quiet;
  ASSERT_NE(service.port(), 0);
  ASSERT_TRUE(served(service.port()));
  long rssBefore = service.rssKb();
  const std::string head = "POST /v1/ansprechpartner/new HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n";
  const std::string most(kBody - 1000, 't');
  std::vector<std::unique_ptr<RawClient>> trickling;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto client = std::make_unique<RawClient>(service.port());
    client->send(head + most);  // stops where a refused client's connection is reset
    client->send("t");
    RawResponse r = client->read(false, 50ms);
    if (r.status == 0) {
      trickling.push_back(std::move(client));
      continue;
    }
    EXPECT_EQ(r.status, 503) << r.raw;
    EXPECT_EQ(r.header("Retry-After"), "1");
    ++refused;
  }
  // The trickle goes on while the memory of the refused bodies is given back
  // (about a second after; up to 4 s allowed for a busy machine).
  long added = 0;
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(250ms);
    for (auto& c : trickling) c->send("t");
    added = service.rssKb() - rssBefore;
    if (i >= 5 && added <= 64 * 1024) break;
  }
  std::printf("[ figures  ] %zu bodies held, %d refused; resident set %+ld kB (from %ld kB)\n", trickling.size(),
              refused, added, rssBefore);
  EXPECT_GT(trickling.size(), 8u);
  EXPECT_GT(refused, 150);
  EXPECT_TRUE(served(service.port()));
  if (!kSanitized) {
    EXPECT_LE(added, 64 * 1024) << "resident set grew from " << rssBefore << " kB";
  }
  trickling.clear();
  EXPECT_TRUE(eventually(
      [&] {
        RawClient client(service.port());
        int status = client.roundTrip(head + std::string(kBody, '{')).status;
        return status != 0 && status != 503;  // read whole, then answered
      },
      5s));
  if (!kSanitized) {
    EXPECT_TRUE(eventually([&] { return service.rssKb() - rssBefore <= 32 * 1024; }, 5s))
        << "resident set " << service.rssKb() << " kB, " << rssBefore << " kB before";
  }
  EXPECT_TRUE(service.alive());
}

// Bound: after 12 clients fetched two 4 MiB answers each at once, the
// resident set comes back within 32 MB of where it was before.
TEST(HostileProcess, TheMemoryOfABurstOfLargeAnswersIsGivenBack) {
  int out = devNull();
  e2e::ForkedService service({.stdoutFd = out}, addLargeAnswer);
  ::close(out);
  ASSERT_NE(service.port(), 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(served(service.port()));
  long rssBefore = service.rssKb();
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&] {
      RawClient client(service.port());
      for (int round = 0; round < 2; ++round) {
        RawResponse r = client.roundTrip(request("GET", "/test/large"));
        if (r.status == 200 && r.body.size() == kLargeAnswer) whole.fetch_add(1);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(whole.load(), 24);
  EXPECT_TRUE(served(service.port()));
  if (kSanitized) GTEST_SKIP() << "resident memory is not the service's own under a sanitizer";
  EXPECT_TRUE(eventually([&] { return service.rssKb() - rssBefore <= 32 * 1024; }, 5s))
      << "resident set " << service.rssKb() << " kB, " << rssBefore << " kB before the burst";
}

// A function whose demangled name is a few kB long: each of its addresses in
// a symbol look-up becomes that many bytes of answer.
using LongType = std::map<std::string, std::vector<std::pair<std::string, std::map<int, std::string>>>>;
template <class... T>
[[gnu::noinline]] void aFunctionWithALongName() {
  asm volatile("");
}
std::uintptr_t longNamedAddress() {
  return reinterpret_cast<std::uintptr_t>(&aFunctionWithALongName<LongType, LongType, LongType, LongType>);
}

// The largest symbol look-up: as many addresses as it takes, each of the longest name.
std::string largestSymbolRequest() {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(longNamedAddress()));
  std::string address(hex);
  std::string body;
  for (int i = 0; i < 10'000; ++i) body.append(i > 0 ? "+" : "").append(address);
  return request("POST", "/debug/pprof/symbol", {}, body);
}

// Bounds: 8 clients that ask for the largest symbol answer and never read it
// add at most 16 MB of resident memory (it is produced as they take it, and
// they take nothing); once they leave, the resident set is back within 32 MB
// of the start in 5 s. A client that reads gets the whole answer.
TEST(HostileProcess, NonReadingClientsOfTheLargestSymbolAnswerHoldLittleOfIt) {
  int out = devNull();
  e2e::ForkedService service({.stdoutFd = out});
  ::close(out);
  ASSERT_NE(service.port(), 0);
  RawClient reader(service.port());
  RawResponse whole = reader.roundTrip(largestSymbolRequest());
#if ANSP_PROFILING
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(std::count(whole.body.begin(), whole.body.end(), '\n'), 10'001);
  EXPECT_GT(whole.body.size(), 10'000u * 1000) << "the name is long";
  EXPECT_TRUE(whole.body.starts_with("num_symbols: 1\n"));
#endif
  const std::size_t answerSize = whole.body.size();
  whole = RawResponse{};
  long rssBefore = service.rssKb();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(service.port()));
    idle.back()->send(largestSymbolRequest());
  }
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(served(service.port()));
  long rssHeld = service.rssKb();
  if (!kSanitized) {
    EXPECT_LE(rssHeld - rssBefore, 16 * 1024) << "resident set grew from " << rssBefore << " kB";
  }
  idle.clear();
  if (kSanitized) GTEST_SKIP() << "resident memory is not the service's own under a sanitizer";
  EXPECT_TRUE(eventually([&] { return service.rssKb() - rssBefore <= 32 * 1024; }, 5s))
      << "resident set " << service.rssKb() << " kB, " << rssBefore << " kB before, " << rssHeld << " kB held";
  std::printf("largest symbol answer: %zu bytes; resident set %ld kB before, %ld kB with 8 non-readers, %ld kB after\n",
              answerSize, rssBefore, rssHeld, service.rssKb());
}

// Bound: 3,000 thread-dump requests whose clients leave at once leave a
// probe answered within 100 ms throughout, and the threads within a few of
// where they were: concurrent dumps share one, and nobody waits for a dump
// that nobody will read.
TEST(HostileProcess, AbandonedThreadDumpsNeitherStarveOthersNorPileUpThreads) {
  int out = devNull();
  e2e::ForkedService service({.stdoutFd = out});
  ::close(out);
  ASSERT_NE(service.port(), 0);
  ASSERT_TRUE(served(service.port()));
  const long threadsBefore = service.threads();
  std::atomic<bool> attacking{true};
  std::atomic<long> slowest{0}, mostThreads{threadsBefore}, probes{0}, failed{0};
  std::thread probe([&] {
    RawClient client(service.port());
    while (attacking.load()) {
      auto start = std::chrono::steady_clock::now();
      RawResponse r = client.roundTrip(request("GET", "/v1/ansprechpartner/1"));
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (r.status != 200) failed.fetch_add(1);
      probes.fetch_add(1);
      slowest.store(std::max<long>(slowest.load(), took.count()));
      mostThreads.store(std::max(mostThreads.load(), service.threads()));
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 3000; ++i) {
    RawClient dumper(service.port());
    dumper.send(i % 2 == 0 ? request("GET", "/debug/pprof/threads?debug=2") : request("GET", "/debug/pprof/threads"));
  }
  std::this_thread::sleep_for(1s);
  attacking.store(false);
  probe.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(probes.load(), 20);
  EXPECT_LE(slowest.load(), kSanitized ? 1000 : 100) << "the slowest probe, in ms";
  EXPECT_LE(mostThreads.load(), threadsBefore + 24) << "threads grew from " << threadsBefore;
  RawClient operatorClient(service.port());
  RawResponse dump = operatorClient.roundTrip(request("GET", "/debug/pprof/threads?debug=2"));
#if ANSP_PROFILING
  EXPECT_EQ(dump.status, 200);
  EXPECT_NE(dump.body.find("thread "), std::string::npos);
#else
  EXPECT_EQ(dump.status, 501) << "this build has no profiler";
#endif
  EXPECT_TRUE(service.alive());
}

// At the open-files limit a new client is told so (503) instead of being left
// hanging, and once the others leave, new clients are served again.
TEST(HostileProcess, AtTheOpenFilesLimitNewClientsGetThe503) {
  int out = devNull();
  e2e::ForkedService service({.stdoutFd = out, .openFiles = 64});
  ::close(out);
  ASSERT_NE(service.port(), 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  int answered = 0, refused = 0, other = 0;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(service.port()));
    RawResponse r = clients.back()->roundTrip(request("GET", "/v1/ansprechpartner/1"));
    if (r.status == 200) {
      ++answered;
    } else if (r.status == 503 &&
               r.body == "The connection cannot be served because Server.Concurrency limit exceeded") {
      ++refused;
    } else {
      ++other;
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0) << "no client was refused at the limit";
  EXPECT_EQ(other, 0) << "clients left without an answer";
  clients.clear();
  EXPECT_TRUE(eventually([&] { return served(service.port()); }, 5s));
  EXPECT_TRUE(service.alive());
}

// Standard output on a full disk fails every access-log line: standard error
// gets one line for it, not one per request.
TEST(HostileProcess, AFullStandardOutputDoesNotFloodStandardError) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  int errors = unnamedFile();
  e2e::ForkedService service({.stdoutFd = full, .stderrFd = errors});
  ::close(full);
  ASSERT_NE(service.port(), 0);
  int answered = 0;
  auto end = std::chrono::steady_clock::now() + 2s;
  RawClient client(service.port());
  while (std::chrono::steady_clock::now() < end) {
    if (client.roundTrip(request("GET", "/v1/ansprechpartner/1")).status == 200) ++answered;
  }
  EXPECT_GT(answered, 100);
  EXPECT_EQ(takeContents(errors), "Failed to write to log, No space left on device\n");
  EXPECT_TRUE(service.alive());
}

// Standard error carries the service's own lines only: a CPU profile leaves
// none of the profiler's there.
TEST(HostileProcess, ACpuProfileLeavesNothingOnStandardError) {
  int out = devNull();
  int errors = unnamedFile();
  e2e::ForkedService service({.stdoutFd = out, .stderrFd = errors});
  ::close(out);
  ASSERT_NE(service.port(), 0);
  RawClient client(service.port());
  RawResponse r = client.roundTrip(request("GET", "/debug/pprof/profile?seconds=1"));
  if (r.status == 501) GTEST_SKIP() << "this build has no profiler";
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(served(service.port()));
  EXPECT_EQ(takeContents(errors), "");
}

// A closed terminal sends SIGHUP: with a drain time it drains like SIGTERM,
// so the request in flight (half of it sent) still gets its answer.
TEST(HostileProcess, AHangupDrainsWhenADrainTimeIsSet) {
  testing_support::ChildProcess service(ANSP_BINARY, environmentWith("hangup_drain", "DRAIN_SECONDS=5"));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();
  RawClient inFlight(3000);
  const std::string get = request("GET", "/v1/ansprechpartner/1");
  inFlight.send(get.substr(0, 10));
  std::this_thread::sleep_for(300ms);
  service.signal(SIGHUP);
  std::this_thread::sleep_for(200ms);
  inFlight.send(get.substr(10));
  RawResponse r = inFlight.read(false, 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(service.wait(5s), 0) << service.stderrText();
  EXPECT_NE(service.stderrText().find("drained after Hangup in "), std::string::npos) << service.stderrText();
}

// One client's fresh keys fill a 1 MiB store: they get 503s, and another
// client's stored answer is still replayed, not run a second time.
TEST(HostileProcess, AFloodOfFreshKeysGets503sWhileAStoredKeyIsReplayed) {
  testing_support::ChildProcess service(ANSP_BINARY, environmentWith("fresh_keys", "IDEMPOTENCY_STORE_MB=1"));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();
  auto keyed = [](const std::string& key) {
    return "PUT /v1/ansprechpartner/101 HTTP/1.1\r\nHost: lab\r\nX-Idempotency-Key: " + key +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  const std::string victim(36, 'v');
  RawClient client(3000);
  RawResponse first = client.roundTrip(keyed(victim));
  ASSERT_NE(first.status, 0);
  int refused = 0;
  for (int i = 0; i < 20'000 && refused < 50; ++i) {
    std::string key = "flood-" + std::to_string(i) + "-";
    key.resize(36, 'f');
    RawResponse r = client.roundTrip(keyed(key));
    ASSERT_TRUE(r.status == first.status || r.status == 503) << r.raw;
    if (r.status != 503) continue;
    ++refused;
    EXPECT_EQ(r.header("Retry-After"), "1");
  }
  EXPECT_EQ(refused, 50) << "the store never filled";
  RawResponse retry = client.roundTrip(keyed(victim));
  EXPECT_EQ(retry.status, first.status);
  EXPECT_EQ(retry.body, first.body);
  EXPECT_EQ(retry.all("X-Request-Id").size(), 2u) << "replayed: its own id and the stored one";
  std::string errors = service.stderrText();
  std::size_t line = errors.find("the answer store is full");
  EXPECT_NE(line, std::string::npos) << errors;
  EXPECT_EQ(errors.find("the answer store is full", line + 1), std::string::npos) << "at most once a minute";
  EXPECT_NE(errors.find("IDEMPOTENCY_STORE_MB"), std::string::npos) << errors;
}

}  // namespace
