// ctest-labels: concurrency
// Recordings are bounded: "seconds" beyond the maximum is refused, a recording
// whose client has gone ends at once (the trace hook with it), and the CPU
// profile's file has no name while it exists.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/thread_budget.h"
#include "http/trace_hooks.h"
#include "support/raw_client.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;
using Clock = std::chrono::steady_clock;

// Runs the server inside the test process, which is what lets the tests read the trace hook, the
// thread budget and the open descriptors directly. Each test gets its own server and its own empty
// directory.
class BoundedRecording : public ::testing::Test {
 protected:
  void SetUp() override {
#if !ANSP_PROFILING
    GTEST_SKIP() << "profiling is not built in";
#endif
    // The CPU profile's file goes to TMPDIR: a directory of this test's own.
    dir_ = fs::temp_directory_path() / ("ansp-bounded-" + std::to_string(getpid()));
    // The path is worked out before TMPDIR is changed, because temp_directory_path itself reads
    // TMPDIR. The variable is set before the server exists, so no server thread can be running
    // while the environment changes.
    fs::create_directories(dir_);
    setenv("TMPDIR", dir_.c_str(), 1);
    server_ = std::make_unique<testing_support::TestServer>(testing_support::buildServiceApp);
  }
  void TearDown() override {
    // The server goes first, while TMPDIR and the directory are still in place for anything it has
    // running.
    server_.reset();
    unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  RawResponse get(std::string_view target) {
    RawClient client(server_->port());
    return client.roundTrip(request("GET", target));
  }
  // Sends target again and again until it is answered 200; when the answered one was sent.
  Clock::time_point firstStarted(std::string_view target, Clock::time_point deadline) {
    // Each refused try costs one round trip and a 50 ms pause. The result is the time of sending,
    // not of the answer, since the answer comes only after the recording itself has run. Past the
    // deadline it is time_point::max(), which fails a caller's "less than" check.
    for (;;) {
      Clock::time_point sent = Clock::now();
      RawResponse r = get(target);
      if (r.status == 200 || Clock::now() > deadline) return r.status == 200 ? sent : Clock::time_point::max();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Descriptors of this process open on a file under dir_ that has no name.
  int namelessFilesInDir() {
    // Linux shows an open file whose name was removed as a /proc/self/fd link ending in
    // "(deleted)". A descriptor closed during the walk sets ec and is not counted.
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = fs::read_symlink(entry.path(), ec).string();
      if (!ec && target.starts_with(dir_.string()) && target.ends_with("(deleted)")) ++n;
    }
    return n;
  }

  fs::path dir_;
  std::unique_ptr<testing_support::TestServer> server_;
};

TEST_F(BoundedRecording, SecondsBeyondTheMaximumAreRefusedWithA400) {
  // The values cover one second too many, a fraction over the limit, exponent notation and a
  // number too large for 64 bits (twenty nines), on both the profiles that always record and those
  // that do so only when given "seconds".
  const char* targets[] = {
      "/debug/pprof/profile?seconds=3601",   "/debug/pprof/profile?seconds=9000000000",
      "/debug/pprof/profile?seconds=1e9",    "/debug/pprof/trace?seconds=1e9",
      "/debug/pprof/trace?seconds=3600.5",   "/debug/pprof/heap?seconds=3601",
      "/debug/pprof/allocs?seconds=99999999999999999999",
  };
  for (const char* target : targets) {
    Clock::time_point start = Clock::now();
    RawResponse r = get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(r.body, "\"seconds\" must be at most 3600\n") << target;
    // An answer within a second shows that the value was refused before any recording began.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << target;
  }
}

TEST_F(BoundedRecording, AnAbandonedProfileAndTraceEndWhenTheirClientsGo) {
  auto profile = std::make_unique<RawClient>(server_->port());
  auto trace = std::make_unique<RawClient>(server_->port());
  profile->send(request("GET", "/debug/pprof/profile?seconds=3600"));
  trace->send(request("GET", "/debug/pprof/trace?seconds=3600"));
  // Gives both recordings time to start; the checks below need them running.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_NE(http::detail::gTraceHook.load(), nullptr);
  EXPECT_EQ(get("/debug/pprof/profile?seconds=1").status, 500) << "the first profile still records";
  EXPECT_GE(namelessFilesInDir(), 1);  // ours, and the profiler's own while it writes
  // Read together with the count above: the descriptor is open, yet the directory lists nothing,
  // so the name was removed while recording goes on.
  EXPECT_TRUE(fs::is_empty(dir_));
  // Destroying the clients is the disconnect under test; both recordings had asked for an hour.
  profile.reset();
  trace.reset();
  Clock::time_point gone = Clock::now();

  // The probe is itself a profile, which can be answered 200 only once the abandoned one has let
  // go. The 4 second deadline is wider than the 2 seconds allowed below, so a late release is
  // still measured.
  Clock::time_point started = firstStarted("/debug/pprof/profile?seconds=1", gone + std::chrono::seconds(4));
  EXPECT_LT(started - gone, std::chrono::seconds(2));
  EXPECT_EQ(http::detail::gTraceHook.load(), nullptr);
  // A new trace must be able to start after the abandoned one, and must take its hook away again
  // when it ends normally.
  EXPECT_EQ(get("/debug/pprof/trace?seconds=0.1").status, 200);
  EXPECT_EQ(http::detail::gTraceHook.load(), nullptr);
  EXPECT_EQ(namelessFilesInDir(), 0);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A timed profile's interval waits on its loop, holding no pool thread; the
// stage takes at most 16 profile requests at once (more get 503), and an
// abandoned one gives its place back when its client goes.
TEST_F(BoundedRecording, AnAbandonedTimedProfileEndsWhenItsClientGoes) {
  std::vector<std::unique_ptr<RawClient>> heaps;
  for (int i = 0; i < 16; ++i) {
    heaps.push_back(std::make_unique<RawClient>(server_->port()));
    heaps.back()->send(request("GET", "/debug/pprof/heap?seconds=3600"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(http::ThreadBudget::process().blocking(), 0) << "a thread waits out an interval";
  EXPECT_EQ(get("/debug/pprof/cmdline").status, 503) << "the 16 waiting profiles hold their places";
  EXPECT_EQ(get("/v1/ansprechpartner/1").status, 200);
  heaps.clear();
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
  int status = 0;
  while ((status = get("/debug/pprof/cmdline").status) != 200 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200) << "the abandoned profiles gave their places back";
}

// A trace is sent as it is recorded; a client that takes it more slowly than
// it is recorded gets it cut, not held: the document still ends whole, with
// an event that names the time it covers.
TEST_F(BoundedRecording, ATraceTheClientDoesNotTakeIsCutAndSaysSo) {
  RawClient tracer(server_->port());
  tracer.send(request("GET", "/debug/pprof/trace?seconds=20"));
  RawClient busy(server_->port());
  Clock::time_point start = Clock::now();
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += request("GET", "/v1/ansprechpartner/1");
  // Each request leaves a dozen events; a few thousand fill what the trace may hold untaken.
  for (int round = 0; round < 100 && Clock::now() - start < std::chrono::seconds(8); ++round) {
    busy.send(burst);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(busy.read().status, 200);
  }
  RawResponse trace = tracer.read(false, std::chrono::seconds(30));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << "the cut ended the recording early";
  ASSERT_EQ(trace.status, 200);
  EXPECT_EQ(trace.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(trace.body.starts_with("{\"traceEvents\":[")) << trace.body.substr(0, 100);
  EXPECT_TRUE(trace.body.ends_with("],\"displayTimeUnit\":\"ms\"}\n"));
  std::size_t cut = trace.body.rfind("\"name\":\"trace cut\"");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_NE(trace.body.find("\"asked_seconds\":20", cut), std::string::npos);
  std::size_t covered = trace.body.find("\"covered_seconds\":", cut);
  ASSERT_NE(covered, std::string::npos);
  double seconds = std::atof(trace.body.c_str() + covered + 18);
  EXPECT_GT(seconds, 0);
  EXPECT_LT(seconds, 20);
  EXPECT_EQ(http::detail::gTraceHook.load(), nullptr);
}

TEST_F(BoundedRecording, AFinishedProfileLeavesNoFile) {
  RawResponse r = get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(namelessFilesInDir(), 0);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
