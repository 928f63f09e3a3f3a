// ctest-labels: concurrency
// Faults around the process: connection storms, a starved open-files limit,
// standard output closed, full or without a reader, and panics at every place
// in the chain. The service runs the production chain in a child process (or
// in-process for the panics) and must keep answering correctly throughout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/forked_service.h"
#include "http/logger.h"
#include "routers/ansprechpartner/ansprechpartner.h"
#include "stages/access_log/access_log.h"
#include "stages/compress/compress.h"
#include "stages/cors.h"
#include "stages/idempotency/idempotency.h"
#include "stages/monitor/monitor.h"
#include "stages/pagination/pagination.h"
#include "stages/pprof/pprof.h"
#include "stages/recover.h"
#include "stages/request_id.h"
#include "stages/security_headers.h"
#include "stages/skip.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

constexpr std::string_view kFirst = R"({"id":1,"firstname":"Ilvana","lastname":"Drosch"})";

bool servesFirst(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  RawClient client(port);
  if (!client.connected()) return false;
  client.send(request("GET", "/v1/ansprechpartner/1"));
  RawResponse r = client.read(false, timeout);
  return r.status == 200 && r.body == kFirst;
}

// Polls until pred holds or the time is up.
bool eventually(const std::function<bool()>& pred,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

int devNull() {
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// In a child process: opens `count` connections from `source` (a loopback
// address of its own, so the test's other connections keep their ports), waits
// until they are established or 5 s passed, then resets them all at once.
pid_t stormFrom(int port, const char* source, int count) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (static_cast<rlim_t>(count) + 16 > limit.rlim_cur)
    count = static_cast<int>(limit.rlim_cur) - 16;
  std::vector<int> fds;
  sockaddr_in to{}, from{};
  to.sin_family = from.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  inet_pton(AF_INET, source, &from.sin_addr);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) _exit(10);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) _exit(11);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds.push_back(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLOUT, 0});
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    ::poll(waiting.data(), waiting.size(), 100);
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
  for (int fd : fds) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  _exit(0);
}

TEST(ProcessFault, TwentyThousandConnectionsOpenedAndDroppedAtOnce) {
  int out = devNull();
  e2e::ForkedService service({.stdoutFd = out});
  ::close(out);
  ASSERT_NE(service.port(), 0);
  ASSERT_TRUE(servesFirst(service.port()));
  int baseline = service.openFds();
  pid_t a = stormFrom(service.port(), "127.0.0.2", 10000);
  pid_t b = stormFrom(service.port(), "127.0.0.3", 10000);
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
  EXPECT_TRUE(service.alive());
  // Until the workers have seen every reset, the service is still at its
  // connection limit and rightly answers a newcomer with 503.
  EXPECT_TRUE(eventually([&] { return servesFirst(service.port(), std::chrono::seconds(20)); }));
  EXPECT_TRUE(eventually([&] { return service.openFds() <= baseline + 4; }))
      << service.openFds() << " descriptors open, " << baseline << " before";
}

TEST(ProcessFault, OpenFilesLimitSpikeLeavesOthersServedAndRecovers) {
  int out = devNull();
  e2e::ForkedService service({.stdoutFd = out, .openFiles = 256});
  ::close(out);
  ASSERT_NE(service.port(), 0);
  // Clients that were there before the spike.
  std::vector<std::unique_ptr<RawClient>> steady;
  for (int i = 0; i < 40; ++i) {
    steady.push_back(std::make_unique<RawClient>(service.port()));
    RawResponse r = steady.back()->roundTrip(request("GET", "/v1/ansprechpartner/1"));
    ASSERT_EQ(r.status, 200);
  }
  int baseline = service.openFds();
  // The spike: far more clients than the service has descriptors.
  std::vector<std::unique_ptr<RawClient>> spike;
  for (int i = 0; i < 1000; ++i) {
    spike.push_back(std::make_unique<RawClient>(service.port()));
    spike.back()->send(request("GET", "/v1/ansprechpartner/all"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int round = 0; round < 3; ++round) {
    for (auto& c : steady) {
      RawResponse r = c->roundTrip(request("GET", "/v1/ansprechpartner/1"));
      ASSERT_EQ(r.status, 200) << "a client of before the spike was not served";
      ASSERT_EQ(r.body, kFirst);
    }
  }
  EXPECT_TRUE(service.alive());
  spike.clear();
  // Recovered: new clients are served and the descriptors are given back.
  EXPECT_TRUE(eventually([&] { return servesFirst(service.port(), std::chrono::seconds(2)); }));
  EXPECT_TRUE(eventually([&] { return service.openFds() <= baseline + 4; }))
      << service.openFds() << " descriptors open, " << baseline << " before";
  for (auto& c : steady)
    EXPECT_EQ(c->roundTrip(request("GET", "/v1/ansprechpartner/1")).status, 200);
}

TEST(ProcessFault, StandardOutputClosedDoesNotTouchAnswers) {
  int err = devNull();
  e2e::ForkedService service({.closeStdout = true, .stderrFd = err});
  ::close(err);
  ASSERT_NE(service.port(), 0);
  RawClient client(service.port());
  for (int i = 0; i < 200; ++i) {
    RawResponse r = client.roundTrip(request("GET", "/v1/ansprechpartner/1"));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, kFirst);
    // Exactly one answer came: nothing else was written to the connection.
    ASSERT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos);
  }
  EXPECT_TRUE(service.alive());
}

TEST(ProcessFault, StandardOutputWithoutReaderDoesNotTouchAnswers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);      // no one will ever read: writes fail with EPIPE
  int err = devNull();  // where the failed writes are reported
  e2e::ForkedService service({.stdoutFd = fds[1], .stderrFd = err});
  ::close(fds[1]);
  ::close(err);
  ASSERT_NE(service.port(), 0);
  RawClient client(service.port());
  for (int i = 0; i < 200; ++i) {
    RawResponse r = client.roundTrip(request("GET", "/v1/ansprechpartner/1"));
    ASSERT_EQ(r.status, 200) << "request " << i;
    ASSERT_EQ(r.body, kFirst);
  }
  EXPECT_TRUE(service.alive());
}

TEST(ProcessFault, FullStandardOutputPipeDelaysButDoesNotCorrupt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  e2e::ForkedService service({.stdoutFd = fds[1]});
  ::close(fds[1]);
  ASSERT_NE(service.port(), 0);
  constexpr int kClients = 16, kEach = 200;
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      RawClient client(service.port());
      for (int i = 0; i < kEach; ++i) {
        client.send(request("GET", "/v1/ansprechpartner/1"));
        RawResponse r = client.read(false, std::chrono::seconds(30));
        if (r.status != 200 || r.body != kFirst || r.raw.find("HTTP/1.1", 1) != std::string::npos)
          ++bad;
      }
    });
  }
  // Let the pipe fill and stay full for a while before anyone reads it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string log;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
  });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(service.alive());
  service.stop();
  reader.join();
  ::close(fds[0]);
  // Every line whole: one per request, each ending in the path and "-".
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "partial last line";
    std::string_view line(log.data() + pos, end - pos);
    if (line.find(" | ") != std::string_view::npos) {
      ++lines;
      EXPECT_TRUE(line.ends_with(" | 127.0.0.1 | GET | /v1/ansprechpartner/1 | -")) << line;
    }
    pos = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kClients * kEach));
}

// The production chain with a stage that panics, on request, at position `at`
// (0: before stage 1, 10: after stage 10), before or after its call of next.
void chainWithPanic(http::App& app, std::size_t at, bool afterNext) {
  std::vector<http::RequestHandler> chain = {
      stages::requestId(),
      stages::compress(),
      stages::securityHeaders(),
      stages::cors(),
      stages::idempotency(),
      stages::accessLog(),
      nullptr,
      stages::profiling(),
      stages::recover(),
      stages::skip([](const http::RequestContext& ctx) { return ctx.method() != "GET"; },
                   stages::AddPaginationParams)};
  http::RequestHandler panic = [afterNext](http::RequestContext& ctx) -> http::Task {
    if (ctx.header("X-Panic").empty()) co_return co_await ctx.next();
    if (afterNext) {
      http::Error e = co_await ctx.next();
      (void)e;
    }
    throw std::runtime_error("injected panic");
  };
  for (std::size_t i = 0; i <= chain.size(); ++i) {
    if (i == at) app.use(panic);
    if (i == chain.size()) break;
    if (i == 6) {
      app.use("/dbg/monitor", stages::monitor());
    } else {
      app.use(chain[i]);
    }
  }
  static http::Logger logger(stdout);
  http::Group group = app.group("/v1/ansprechpartner");
  routers::RegisterAnsprechpartnerRouter(group, logger);
}

std::string key36(char c) {
  return std::string(36, c);
}

TEST(ProcessFault, APanicAnywhereInTheChainLeavesTheServiceServing) {
  for (std::size_t at = 0; at <= 10; ++at) {
    for (bool afterNext : {false, true}) {
      SCOPED_TRACE("panic at " + std::to_string(at) + (afterNext ? " after next" : " before next"));
      testing_support::TestServer server(
          [&](http::App& app) { chainWithPanic(app, at, afterNext); });
      RawClient client(server.port());
      RawResponse r = client.roundTrip(request("GET", "/v1/ansprechpartner/1", {{"X-Panic", "1"}}));
      EXPECT_GE(r.status, 200) << "no answer to the panicking request";
      // The same connection, or a new one when the panic closed it, serves on.
      RawResponse next = client.roundTrip(request("GET", "/v1/ansprechpartner/1"));
      if (next.status == 0)
        next = RawClient(server.port()).roundTrip(request("GET", "/v1/ansprechpartner/1"));
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, kFirst);
      // A panic while a key is held must not leave the key locked.
      RawClient keyed(server.port());
      std::string key = key36(static_cast<char>('a' + at));
      RawResponse first = keyed.roundTrip(request(
          "POST", "/v1/ansprechpartner/new", {{"X-Panic", "1"}, {"X-Idempotency-Key", key}}, "{}"));
      EXPECT_GE(first.status, 200);
      RawClient again(server.port());
      again.send(request("POST", "/v1/ansprechpartner/new", {{"X-Idempotency-Key", key}}, "{}"));
      RawResponse second = again.read(false, std::chrono::seconds(5));
      EXPECT_NE(second.status, 0) << "the idempotency key stayed locked after a panic";
    }
  }
}

}  // namespace
