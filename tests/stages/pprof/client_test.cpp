// The standard profile client against the test-only server (pprof_server.cpp):
// every profile must show our own function names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "http/threads.h"
#include "stages/pprof/profiles.h"
#include "support/raw_client.h"
#include "support/shell.h"

// POSIX leaves this declaration to the program; posix_spawn gets it below so that the server
// inherits the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

// The only caller is compiled with ANSP_PROFILING alone, hence maybe_unused. A file that cannot be
// opened reads as an empty string, which the start-up loop takes as "not ready yet".
[[maybe_unused]] std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command and returns its standard output and error.
std::string run(const std::string& command) { return testing_support::runShell(command).output; }

// One server process serves the whole suite, so what one test leaves there is still present in the
// next: memory from /test/retain stays in the heap profile and contention stays counted. Tests
// therefore look for a function's presence, or for a difference over an interval, and not for
// exact totals.
class PprofClient : public ::testing::Test {
 protected:
  // Reports no failure itself: whatever goes wrong leaves port_ at 0, and SetUp then skips each
  // test.
  static void SetUpTestSuite() {
#if ANSP_PROFILING
    // The shell prints nothing for a command it cannot find. Returning here leaves pid_ at 0 and
    // dir_ empty, so TearDownTestSuite has nothing to kill or remove.
    if (run("command -v go").empty()) return;
    dir_ = fs::temp_directory_path() / ("ansp-pprof-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::string log = (dir_ / "server.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server picks its own port and prints it, so its standard output goes to a file that the
    // loop below can poll. O_TRUNC drops an earlier file's text, which could otherwise be read as
    // the port.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(ANSP_PPROF_SERVER), nullptr};
    if (posix_spawn(&pid_, ANSP_PPROF_SERVER, &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A failed spawn ends the wait at once through pid_ being 0. A server that starts but prints
    // no port costs the full ten seconds, after which the tests are skipped.
    while (pid_ != 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::string out = readFile(log);
      // The newline shows that the line is complete: read half written, "port 40123" could pass
      // for port 401. The number starts after the five characters of "port ".
      if (out.starts_with("port ") && out.find('\n') != std::string::npos)
        port_ = std::atoi(out.c_str() + 5);
      http::sleepFor(std::chrono::milliseconds(20));
    }
#endif
  }
  // Waiting after the signal reaps the child and makes sure it has ended before its directory
  // goes. The fields return to their starting values, so the suite can be set up again in the same
  // process.
  static void TearDownTestSuite() {
    if (pid_ != 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    port_ = 0;
  }
  void SetUp() override {
#if !ANSP_PROFILING
    GTEST_SKIP() << "profiling is not built in";
#endif
    if (port_ == 0) GTEST_SKIP() << "no go tool or the test server did not start";
  }

  // Callers pass the path with its leading slash and any query; nothing is escaped here.
  static std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // `go tool pprof -top` with its own temporary directory and home.
  static std::string pprofTop(std::string_view path, std::string_view options = "") {
    // HOME, PPROF_TMPDIR and GOCACHE all point into dir_, so what the tool saves there goes with
    // the directory at the end of the suite. The URL stands in single quotes because the shell
    // would otherwise act on the "?" and "&" of a query.
    std::string d = dir_.string();
    return run("HOME=" + d + " PPROF_TMPDIR=" + d + " GOCACHE=" + d + "/cache go tool pprof -top " +
               std::string(options) + " '" + url(path) + "'");
  }

  // Opens a connection of its own for each request, so calls from several threads do not share a
  // client. The timeout has to outlast the recording asked for, since a profile's answer comes
  // only after its interval.
  static RawResponse get(std::string_view target,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    RawClient client(port_);
    client.send(request("GET", target));
    return client.read(false, timeout);
  }

  // Starts a request in the background; join the thread for its answer.
  static std::thread getLater(std::string target, std::chrono::milliseconds delay,
                              RawResponse* out = nullptr) {
    // The thread owns its copy of target, but out is a bare pointer: the caller's response must
    // live until the join. Joining also makes the write visible, so out is read only afterwards.
    return std::thread([target = std::move(target), delay, out] {
      http::sleepFor(delay);
      RawResponse r = get(target);
      if (out != nullptr) *out = std::move(r);
    });
  }

  // Static because SetUpTestSuite runs before any test object exists. A pid_ of 0 means no server
  // to stop, a port_ of 0 no server to ask.
  static fs::path dir_;
  static pid_t pid_;
  static int port_;
};
fs::path PprofClient::dir_;
pid_t PprofClient::pid_ = 0;
int PprofClient::port_ = 0;

// The busy request starts first and runs 2.5 seconds against a recording of 2, which leaves about
// half a second for the go tool to start and still have the loop running through the window.
// "Duration: 2" is a prefix, so 2.01s matches too.
TEST_F(PprofClient, CpuProfileShowsTheBusyFunction) {
  std::thread busy = getLater("/test/busy?ms=2500", std::chrono::milliseconds(0));
  std::string out = pprofTop("/debug/pprof/profile?seconds=2");
  busy.join();
  EXPECT_NE(out.find("Type: cpu"), std::string::npos) << out;
  EXPECT_NE(out.find("Duration: 2"), std::string::npos) << out;
  EXPECT_NE(out.find("pprof_test::busyLoop(long)"), std::string::npos) << out;
}

// One second of head start puts the second request well inside the first one's three seconds. The
// first must still end with 200, which shows that the refusal does not disturb the running
// profile.
TEST_F(PprofClient, SecondCpuProfileWhileOneRunsIs500) {
  RawResponse first;
  std::thread running =
      getLater("/debug/pprof/profile?seconds=3", std::chrono::milliseconds(0), &first);
  http::sleepFor(std::chrono::milliseconds(1000));
  RawResponse second = get("/debug/pprof/profile?seconds=1");
  running.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(second.body, "a CPU profile is already being recorded\n");
}

// The server never frees retained blocks, so they are still live when the profile is taken, even
// with gc=1 in the query.
TEST_F(PprofClient, HeapShowsRetainedMemory) {
  ASSERT_EQ(get("/test/retain?mb=16").status, 200);
  std::string out = pprofTop("/debug/pprof/heap?gc=1");
  EXPECT_NE(out.find("Type: inuse_space"), std::string::npos) << out;
  EXPECT_NE(out.find("pprof_test::retainMemory(long)"), std::string::npos) << out;
}

// The "cum" figure in megabytes of the line naming function, or -1.
double cumulativeMegabytes(const std::string& top, const std::string& function) {
  // Only the text before the function's name on its line is parsed: flat, flat%, sum%, cum. The
  // two percentages are skipped, so "6.29MB 90% 90% 6.29MB" gives 6.29. A name on the very first
  // line works too, as npos + 1 wraps to 0. A figure without the MB suffix stops the match and
  // gives -1, so callers pass -unit=MB.
  std::size_t at = top.find(function);
  if (at == std::string::npos) return -1;
  std::string line = top.substr(top.rfind('\n', at) + 1, at - top.rfind('\n', at) - 1);
  double flat = 0, cum = 0;
  if (std::sscanf(line.c_str(), " %lfMB %*f%% %*f%% %lfMB", &flat, &cum) != 2) return -1;
  return cum;
}

// Live objects made on a fresh thread count from its first allocation: one
// block of 6 MiB (sampled all but surely), then 32 MiB of 1 KiB objects
// (about 64 samples: within half of the truth all but surely); gone once freed.
TEST_F(PprofClient, HeapHoldsLiveObjectsOfAFreshThreadUntilFreed) {
  const std::string function = "pprof_test::allocateHeld(long, long)";
  // Megabytes are decimal here: 6144 KiB are 6291456 bytes, or 6.29, and 32768 KiB are 33.55. The
  // tolerance is a fraction of that, so the second case accepts about 16.8 to 50.3.
  struct Case {
    const char* hold;
    double megabytes;
    double tolerance;
  } cases[] = {
      {"/test/hold?kb=6144&objects=1", 6.29, 0.05},
      {"/test/hold?kb=32768&objects=32768", 33.55, 0.5},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(get(c.hold).status, 200);
    std::string held = pprofTop("/debug/pprof/heap", "-unit=MB");
    double shown = cumulativeMegabytes(held, function);
    EXPECT_NEAR(shown, c.megabytes, c.megabytes * c.tolerance) << c.hold << "\n" << held;
    // Releasing inside the loop keeps the cases apart; otherwise the second would also count the
    // 6.29 MB of the first. The function has to vanish from the listing altogether, not merely
    // shrink.
    ASSERT_EQ(get("/test/release").status, 200);
    std::string freed = pprofTop("/debug/pprof/heap", "-unit=MB");
    EXPECT_EQ(freed.find(function), std::string::npos) << c.hold << "\n" << freed;
  }
}

TEST_F(PprofClient, AllocsShowsTheAllocatingFunction) {
  ASSERT_EQ(get("/test/retain?mb=8").status, 200);
  std::string out = pprofTop("/debug/pprof/allocs");
  EXPECT_NE(out.find("Type: alloc_space"), std::string::npos) << out;
  EXPECT_NE(out.find("pprof_test::retainMemory(long)"), std::string::npos) << out;
}

TEST_F(PprofClient, HeapAndAllocsDeltasHoldOnlyTheInterval) {
  // Puts the function into the running totals before any interval starts. The quiet profile can
  // then lack it only if the earlier samples really are subtracted.
  ASSERT_EQ(get("/test/retain?mb=8").status, 200);
  for (const char* profile : {"heap", "allocs"}) {
    std::string quiet = pprofTop(std::string("/debug/pprof/") + profile + "?seconds=1");
    EXPECT_EQ(quiet.find("pprof_test::retainMemory(long)"), std::string::npos) << profile << "\n"
                                                                               << quiet;
    // Allocate all through the window, however late the client starts it.
    std::atomic<bool> done{false};
    std::thread retain([&done] {
      while (!done.load()) {
        get("/test/retain?mb=2");
        http::sleepFor(std::chrono::milliseconds(100));
      }
    });
    // Blocks until the tool has its profile, while the other thread keeps allocating.
    std::string busy = pprofTop(std::string("/debug/pprof/") + profile + "?seconds=2");
    done.store(true);
    // The join must come before the next pass: a request still under way would allocate inside the
    // quiet interval of "allocs".
    retain.join();
    EXPECT_NE(busy.find("pprof_test::retainMemory(long)"), std::string::npos) << profile << "\n"
                                                                              << busy;
  }
}

// The server's main thread sits in serve() and its loop threads in run(), so both appear without
// any load.
TEST_F(PprofClient, ThreadsShowsTheWorkers) {
  std::string out = pprofTop("/debug/pprof/threads");
  EXPECT_NE(out.find("Type: threads"), std::string::npos) << out;
  EXPECT_NE(out.find("http::Server::serve()"), std::string::npos) << out;
  EXPECT_NE(out.find("http::server::EventLoop::run()"), std::string::npos) << out;
}

TEST_F(PprofClient, ThreadsTextFormsGroupAndListEachThread) {
  RawResponse grouped = get("/debug/pprof/threads?debug=1");
  EXPECT_EQ(grouped.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(grouped.body.starts_with("threads profile: total ")) << grouped.body;
  EXPECT_NE(grouped.body.find("http::server::EventLoop::run()"), std::string::npos) << grouped.body;
  RawResponse each = get("/debug/pprof/threads?debug=2");
  EXPECT_NE(each.body.find("[http-loop]:\n"), std::string::npos) << each.body;
  // This name has exactly 15 characters, the most that Linux keeps of a thread name; a main thread
  // takes its name from the program's file.
  EXPECT_NE(each.body.find("[pprof_test_serv]:\n"), std::string::npos) << each.body;
}

TEST_F(PprofClient, MutexAndBlockShowTheContendedPath) {
  // Four workers each hold the lock ten times for 5 ms, so it is held for at least 200 ms in all
  // while the others queue. The request returns only after they are joined, so the waits are over
  // before the profiles are read.
  ASSERT_EQ(get("/test/contend?threads=4&rounds=10").status, 200);
  std::string mutex = pprofTop("/debug/pprof/mutex");
  EXPECT_NE(mutex.find("Type: delay"), std::string::npos) << mutex;
  EXPECT_NE(mutex.find("pprof_test::contendWorker(int)"), std::string::npos) << mutex;
  std::string block = pprofTop("/debug/pprof/block");
  EXPECT_NE(block.find("pprof_test::contendWorker(int)"), std::string::npos) << block;
  EXPECT_NE(block.find("Type: delay"), std::string::npos) << block;
}

TEST_F(PprofClient, ThreadCreateShowsTheSpawningFunctions) {
  // The contenders have already been joined when the profile is read, so it must count threads
  // that were created, not only those still running.
  ASSERT_EQ(get("/test/contend?threads=2&rounds=1").status, 200);
  std::string out = pprofTop("/debug/pprof/threadcreate");
  EXPECT_NE(out.find("http::Server::serve()"), std::string::npos) << out;
  EXPECT_NE(out.find("pprof_test::contend(int, int)"), std::string::npos) << out;
}

TEST_F(PprofClient, NamedProfilesDownloadUnderTheirNames) {
  // Walks the stage's own table, so a named profile added there is checked here without a change.
  // The path's leading slash is dropped to get the name used in the URL and in the file name.
  for (const stages::pprof::Profile& profile : stages::pprof::kProfiles) {
    if (profile.count == nullptr) continue;  // not a named profile
    std::string name(profile.path.substr(1));
    RawResponse r = get("/debug/pprof/" + name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream") << name;
    EXPECT_EQ(r.header("Content-Disposition"), std::string("attachment; filename=\"") + name + "\"")
        << name;
    EXPECT_TRUE(r.body.starts_with("\x1F\x8B")) << name;  // gzip
  }
}

// Checks the trace's form with node: JSON, per-thread nesting, the events we promise.
constexpr const char* kTraceCheck = R"JS(
const t = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const ev = t.traceEvents;
const fail = (m) => { console.log('FAIL ' + m); process.exit(1); };
const byTid = {};
for (const e of ev.filter(e => e.ph === 'X')) (byTid[e.tid] = byTid[e.tid] || []).push(e);
for (const tid in byTid) {
  const spans = byTid[tid].sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const open = [];
  for (const s of spans) {
    while (open.length && open[open.length - 1].ts + open[open.length - 1].dur <= s.ts + 0.0005) open.pop();
    if (open.length && s.ts + s.dur > open[open.length - 1].ts + open[open.length - 1].dur + 0.002)
      fail('overlap on ' + tid + ': ' + JSON.stringify(s));
    open.push(s);
  }
}
const req = ev.find(e => e.ph === 'X' && e.name === 'request' && e.args.path === '/v1/ansprechpartner/1');
if (!req || req.args.method !== 'GET' || req.args.status !== 200 || !(req.args.bytes > 0)) fail('request');
const inside = (e) => e.tid === req.tid && e.ts >= req.ts && e.ts + e.dur <= req.ts + req.dur + 0.002;
const names = new Set(ev.filter(e => e.ph === 'X' && inside(e)).map(e => e.name));
// The monitor stage is mounted on its own prefix and does not run for this path.
for (const n of ['request id', 'compress', 'security headers', 'cors', 'idempotency', 'access log', 'pprof',
                 'recover', 'pagination', 'handler'])
  if (!names.has(n)) fail('missing span ' + n);
for (const n of ['accept', 'close']) if (!ev.some(e => e.ph === 'i' && e.name === n)) fail('missing ' + n);
for (const n of ['requests in flight', 'allocated bytes'])
  if (!ev.some(e => e.ph === 'C' && e.name === n)) fail('missing counter ' + n);
if (names.has('monitor')) fail('monitor span on a path outside its prefix');
if (!ev.some(e => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'http-loop')) fail('thread names');
console.log('OK');
)JS";

TEST_F(PprofClient, TraceIsChromeJsonWithNestedSpansPerThread) {
  RawResponse trace;
  std::thread tracing =
      getLater("/debug/pprof/trace?seconds=2.5", std::chrono::milliseconds(0), &trace);
  // By now the trace should be recording, with some 1.7 seconds left for the refused request and
  // the five traced ones.
  http::sleepFor(std::chrono::milliseconds(800));
  RawResponse second = get("/debug/pprof/trace?seconds=1");
  for (int i = 0; i < 5; ++i) {
    RawClient client(port_);
    // "Connection: close" makes the server end each connection, and closedByPeer waits for that,
    // so the trace gets the close events that the script demands as well as the accepts.
    client.roundTrip(request("GET", "/v1/ansprechpartner/1", {{"Connection", "close"}}));
    client.closedByPeer();
  }
  tracing.join();
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "a trace is already being recorded\n");
  ASSERT_EQ(trace.status, 200);
  EXPECT_EQ(trace.header("Content-Type"), "application/json");
  fs::path file = dir_ / "trace.json";
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // node reads it.
  std::ofstream(file) << trace.body;
  fs::path script = dir_ / "check_trace.js";
  std::ofstream(script) << kTraceCheck;
  // Unlike a missing go tool, a missing node fails the test, because the output is then not "OK".
  std::string result = run("node " + script.string() + " " + file.string());
  EXPECT_EQ(result, "OK\n") << trace.body.substr(0, 4000);
}

}  // namespace
