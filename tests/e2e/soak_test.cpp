// ctest-labels: concurrency
// Mixed traffic over many connections against the production chain in a child
// process: every route, the routing errors, refused requests, preflights,
// idempotent POSTs with new and repeated keys, compressed answers and the
// monitor's JSON. Checks every answer against what the service may answer, that
// the process lives on with a bounded resident set, and that the access log
// holds one whole, parseable line for each request that reached it, no more.
//
// Short by default; scripts/soak runs it long:
//   ANSP_SOAK_SECONDS (default 8), ANSP_SOAK_CONNECTIONS (default 512).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/forked_service.h"
#include "fuzz/json_check.h"
#include "support/compress_decode.h"
#include "support/raw_client.h"

namespace {

using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

// An unset or empty variable gives the fallback; text that does not start with a number gives 0,
// as atol does.
long envOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : fallback;
}

constexpr std::string_view kAll =
    R"([{"id":1,"firstname":"Ilvana","lastname":"Drosch"},{"id":2,"firstname":"Berolf","lastname":"Quandtner"}])";
constexpr std::string_view kFirst = R"({"id":1,"firstname":"Ilvana","lastname":"Drosch"})";
// The 404 text repeats the path, so its body is 317 bytes: 11 for "Cannot GET ", 6 for "/soak/"
// and 300 for the p's. The repetition gives brotli something to compress.
const std::string kLongPath = "/soak/" + std::string(300, 'p');

// What one client thread saw: problems, and the requests that must show in the log.
struct Tally {
  // At most 20 are kept for each client. A tally belongs to one thread until it is joined, so it
  // needs no lock.
  std::vector<std::string> problems;
  std::map<std::string, long> logged;  // "METHOD path status" -> count
  long requests = 0;
  long freshKeys = 0;  // each stays in the idempotency store for 30 minutes
};

// What the clients have in common, because they draw repeated keys from the same small set and no
// single one knows which use came first. Written under the mutex, read without it after the joins.
struct Shared {
  std::mutex mutex;
  std::set<std::string> repeatedKeysUsed;  // their first use is logged, replays are not
  // Upper bound for extra runs when a full store has dropped answers.
  long repeatedUses = 0;
};

// Below this many new keys the idempotency store (capped at 256 MiB) never
// drops an answer, so every repeated key runs exactly once.
constexpr long kKeysTheStoreSurelyHolds = 300000;

std::string key36(const std::string& prefix, long n) {
  // "repeated-" and 3 give "repeated-3" and 26 dots. Filling with dots, not digits, keeps 1 and 10
  // apart.
  std::string k = prefix + std::to_string(n);
  k.resize(36, '.');
  return k;
}

// One connection that sends one request at a time. Each step leaves client_ ready for the next:
// whatever closes the connection or gives an unexpected answer is followed by a reconnect, so one
// fault does not spoil the answers after it.
class Client {
 public:
  Client(int port, int id, Tally& tally, Shared& shared)
      : port_(port),
        id_(id),
        tally_(tally),
        shared_(shared),
        rng_(static_cast<unsigned>(id) * 7919u) {
    connect();
  }

  void step() {
    ++tally_.requests;
    // Cases 0 to 16 are named and 17 falls to the default, so each kind of request is about
    // equally likely.
    switch (rng_() % 18) {
      case 0:
        expectAnswer("GET", "/v1/ansprechpartner/all", {}, 200, kAll, "application/json");
        break;
      case 1:
        expectAnswer("GET", "/v1/ansprechpartner/1", {}, 200, kFirst, "application/json");
        break;
      case 2:
        expectAnswer("GET", "/v1/ansprechpartner/3", {}, 404, "Not Found",
                     "text/plain; charset=utf-8");
        break;
      case 3:
        head();
        break;
      case 4:
        expectAnswer("POST", "/v1/ansprechpartner/new", {}, 200, "Hello",
                     "text/plain; charset=utf-8", "{}");
        break;
      case 5:
        expectAnswer("PUT", "/v1/ansprechpartner/99", {}, 200, "WORLD!",
                     "text/plain; charset=utf-8");
        break;
      case 6:
        expectAnswer("DELETE", "/v1/ansprechpartner/1", {}, 200, "Deleted",
                     "text/plain; charset=utf-8");
        break;
      case 7: {
        RawResponse r = expectAnswer("PATCH", "/v1/ansprechpartner/1", {}, 405,
                                     "Method Not Allowed", "text/plain; charset=utf-8");
        if (r.status == 405 && r.header("Allow") != "GET, HEAD, PUT, DELETE")
          problem("Allow: " + r.header("Allow"));
        break;
      }
      case 8:
        // The route does not take a non-numeric id, so the text is that of an unknown path, unlike
        // the plain "Not Found" for the missing id 3.
        expectAnswer("GET", "/v1/ansprechpartner/abc", {}, 404,
                     "Cannot GET /v1/ansprechpartner/abc", "text/plain; charset=utf-8");
        break;
      case 9:
        preflight();
        break;
      case 10:
        // The client's id and a counter that only grows make the key new among all clients of the
        // run.
        idempotent(key36("new-" + std::to_string(id_) + "-", ++fresh_), true);
        break;
      case 11:
        // Eight keys for all clients together, so the same key is often in use on several
        // connections at once.
        idempotent(key36("repeated-", static_cast<long>(rng_() % 8)), false);
        break;
      case 12:
        monitorJson();
        break;
      case 13:
        monitorPageGzip();
        break;
      case 14:
        longPathBrotli();
        break;
      case 15:
        refusedHead();
        break;
      case 16:
        invalidMethod();
        break;
      default: {
        expectAnswer("GET", "/v1/ansprechpartner/all", {{"Connection", "close"}}, 200, kAll,
                     "application/json");
        // The server closes after this answer, so the next step needs a new connection.
        reconnect();
      }
    }
  }

 private:
  void connect() { client_ = std::make_unique<RawClient>(port_); }
  void reconnect() { connect(); }
  void problem(const std::string& what) {
    if (tally_.problems.size() < 20) tally_.problems.push_back(what);
  }
  void logged(std::string_view method, std::string_view path, int status) {
    // Must have the same form as the text built from the log's fields at the end of the test, or
    // the two maps cannot match.
    ++tally_.logged[std::string(method) + " " + std::string(path) + " " + std::to_string(status)];
  }
  // Headers every answer of the chain carries.
  void chainHeaders(const RawResponse& r, const std::string& what) {
    if (r.header("X-Request-Id").empty()) problem(what + ": no X-Request-Id");
    if (r.has("Server")) problem(what + ": Server header");
    if (r.header("Date").empty()) problem(what + ": no Date");
  }

  RawResponse expectAnswer(
      std::string_view method, const std::string& path,
      std::initializer_list<std::pair<std::string_view, std::string_view>> headers, int status,
      std::string_view body, std::string_view type, std::string_view requestBody = {}) {
    RawResponse r = client_->roundTrip(request(method, path, headers, requestBody));
    std::string what = std::string(method) + " " + path;
    if (r.status != status || r.body != body || r.header("Content-Type") != type) {
      problem(what + ": " + r.statusLine + " [" + r.header("Content-Type") + "] " +
              r.body.substr(0, 80));
      // After an unexpected answer, unread bytes may be left on the connection and be taken for
      // the next answer.
      reconnect();
    }
    chainHeaders(r, what);
    // Notes the expected status, not the received one, so a wrong status also shows as a
    // difference in the log comparison.
    logged(method, path, status);
    return r;
  }

  void head() {
    // The last argument says that no body follows; the Content-Length of a HEAD answer is the one
    // GET would give, here the size of kFirst, and waiting for those bytes would stall.
    RawResponse r = client_->roundTrip(request("HEAD", "/v1/ansprechpartner/1"), true);
    if (r.status != 200 || r.header("Content-Length") != std::to_string(kFirst.size()) ||
        !r.body.empty()) {
      problem("HEAD: " + r.statusLine);
      reconnect();
    }
    logged("HEAD", "/v1/ansprechpartner/1", 200);
  }

  void preflight() {
    RawResponse r = client_->roundTrip(
        request("OPTIONS", "/v1/ansprechpartner/1",
                {{"Origin", "http://example.test"}, {"Access-Control-Request-Method", "PUT"}}));
    if (r.status != 204 || !r.body.empty()) {
      problem("preflight: " + r.statusLine);
      reconnect();
    }
    // No call to logged: a preflight must leave no line in the access log, and one would break the
    // final comparison.
    chainHeaders(r, "preflight");
  }

  void idempotent(const std::string& key, bool fresh) {
    RawResponse r = client_->roundTrip(
        request("POST", "/v1/ansprechpartner/new", {{"X-Idempotency-Key", key}}, "{}"));
    if (r.status != 200 || r.body != "Hello") {
      problem("idempotent " + key + ": " + r.statusLine + " " + r.body.substr(0, 80));
      reconnect();
      // A failed request is left out of the key counts and of the expected log lines.
      return;
    }
    // A new key adds its log line at once. A repeated key only goes into the shared set, whose
    // size is added to the expected lines once all clients are done.
    if (fresh) {
      ++tally_.freshKeys;
      logged("POST", "/v1/ansprechpartner/new", 200);
    } else {
      std::lock_guard lock(shared_.mutex);
      shared_.repeatedKeysUsed.insert(key);
      ++shared_.repeatedUses;
    }
  }

  void monitorJson() {
    RawResponse r =
        client_->roundTrip(request("GET", "/dbg/monitor", {{"Accept", "application/json"}}));
    fuzzing::JsonReader reader(r.body);
    if (r.status != 200 || r.header("Content-Type") != "application/json" || !reader.valid() ||
        !r.body.starts_with("{\"pid\":{")) {
      problem("monitor json: " + r.statusLine + " " + r.body.substr(0, 80));
      reconnect();
    }
    logged("GET", "/dbg/monitor", 200);
  }

  void monitorPageGzip() {
    RawResponse r =
        client_->roundTrip(request("GET", "/dbg/monitor", {{"Accept-Encoding", "gzip"}}));
    // An answer that is not gzip or does not decode becomes an empty page, so both fail the search
    // for "<html" below.
    std::string page = r.header("Content-Encoding") == "gzip" ? compress_testing::gzipDecode(r.body).value_or("") : std::string();
    if (r.status != 200 || page.find("<html") == std::string::npos) {
      problem("monitor page gzip: " + r.statusLine + " " + r.header("Content-Encoding"));
      reconnect();
    }
    logged("GET", "/dbg/monitor", 200);
  }

  void longPathBrotli() {
    RawResponse r = client_->roundTrip(request("GET", kLongPath, {{"Accept-Encoding", "br"}}));
    std::string body = r.header("Content-Encoding") == "br" ? compress_testing::brotliDecode(r.body).value_or("") : std::string();
    if (r.status != 404 || body != "Cannot GET " + kLongPath) {
      problem("long path br: " + r.statusLine + " " + r.header("Content-Encoding"));
      reconnect();
    }
    logged("GET", kLongPath, 404);
  }

  // The server refuses the head itself: no stage runs, the connection closes.
  void refusedHead() {
    // The carriage return inside the header value, without a line feed, is what makes the head
    // invalid.
    client_->send("GET /v1/ansprechpartner/all HTTP/1.1\r\nX-A: a\rb\r\n\r\n");
    RawResponse r = client_->read();
    if (r.status != 400 || r.header("Connection") != "close" || !client_->closedByPeer()) {
      problem("refused head: " + r.statusLine);
    }
    // Needed in the good case too, since the server has closed the connection.
    reconnect();
  }

  void invalidMethod() {
    // The lower-case method is refused with an answer but without closing, so the connection is
    // reused, and no log line is expected.
    RawResponse r = client_->roundTrip("get /v1/ansprechpartner/all HTTP/1.1\r\n\r\n");
    if (r.status != 400 || r.body != "Invalid http method") {
      problem("invalid method: " + r.statusLine + " " + r.body);
      reconnect();
    }
  }

  int port_;
  int id_;
  Tally& tally_;
  Shared& shared_;
  std::minstd_rand rng_;
  std::unique_ptr<RawClient> client_;
  long fresh_ = 0;
};

// Splits at " | ", so "a | b" gives "a" and "b". For the last field bar is npos and the length far
// too large, which substr cuts to the end of the line. An empty line gives one empty field.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    std::size_t bar = line.find(" | ", pos);
    fields.push_back(line.substr(pos, bar - pos));
    if (bar == std::string::npos) break;
    pos = bar + 3;
  }
  return fields;
}

bool isClock(const std::string& s) {
  // The size is tested first, so the indexes below stay inside the string. Only the form counts:
  // 12:34:56 passes, and so would 99:99:99.
  return s.size() == 8 && std::isdigit(s[0]) && std::isdigit(s[1]) && s[2] == ':' &&
         std::isdigit(s[3]) && std::isdigit(s[4]) && s[5] == ':' && std::isdigit(s[6]) &&
         std::isdigit(s[7]);
}

TEST(Soak, MixedTrafficOverManyConnections) {
  const long seconds = envOr("ANSP_SOAK_SECONDS", 8);
  const long connections = envOr("ANSP_SOAK_CONNECTIONS", 512);
  // A writable array, because mkstemp puts the real name in place of the X's.
  char logPath[] = "/tmp/ansp-soak-log-XXXXXX";
  int logFd = mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  e2e::ForkedService service({.stdoutFd = logFd});
  ::close(logFd);
  ASSERT_NE(service.port(), 0);

  // Sized before the threads start, since each client keeps a reference to its own element.
  std::vector<Tally> tallies(static_cast<std::size_t>(connections));
  Shared shared;
  std::atomic<bool> stop{false};
  std::atomic<long> baseRss{0}, maxRss{0};
  auto start = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    while (!stop.load()) {
      long rss = service.rssKb();
      if (rss > maxRss.load()) maxRss.store(rss);
      // The baseline is taken once, after 2 s of traffic. A shorter run leaves it at 0, and the
      // memory limit is then the slack plus the share of the keys.
      if (baseRss.load() == 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(2))
        baseRss.store(rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::vector<std::thread> threads;
  auto deadline = start + std::chrono::seconds(seconds);
  for (long i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      // Built inside its thread, so the connections are opened in parallel and the time spent
      // counts towards the common deadline.
      Client client(service.port(), static_cast<int>(i), tallies[static_cast<std::size_t>(i)],
                    shared);
      while (std::chrono::steady_clock::now() < deadline) client.step();
    });
  }
  for (std::thread& t : threads) t.join();
  // Taken before anything stops the service, as a process that has ended has no resident set to
  // read.
  long endRss = service.rssKb();
  stop.store(true);
  watcher.join();
  // Comes after the joins because ASSERT returns at once, and destroying a std::thread that is not
  // joined would end the test program.
  ASSERT_TRUE(service.alive()) << "the service died, status " << service.exitStatus();

  std::map<std::string, long> expected;
  long requests = 0, freshKeys = 0;
  std::vector<std::string> problems;
  for (const Tally& t : tallies) {
    requests += t.requests;
    freshKeys += t.freshKeys;
    for (const auto& [k, n] : t.logged) expected[k] += n;
    problems.insert(problems.end(), t.problems.begin(), t.problems.end());
  }
  // A repeated key is run (and logged) once; its later uses are replays.
  const std::string kPost = "POST /v1/ansprechpartner/new 200";
  // If all 8 repeated keys were used 500 times in total, this adds 8 lines and not 500.
  expected[kPost] += static_cast<long>(shared.repeatedKeysUsed.size());
  // gtest evaluates the streamed part only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  std::printf("soak: %ld requests (%ld new idempotency keys) in %ld s over %ld connections\n",
              requests, freshKeys, seconds, connections);
  std::printf("soak: RSS %ld kB after warm-up, %ld kB max, %ld kB at end\n", baseRss.load(),
              maxRss.load(), endRss);

  // Bounded memory: beyond allocator slack, only the idempotency store grows,
  // by one stored answer per new key (kept 30 minutes by design; under 1 kB each).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kSlackKb = 1024 * 1024;  // sanitizers keep freed memory in quarantine
#else
  constexpr long kSlackKb = 256 * 1024;
#endif
  constexpr long kPerStoredKeyKb = 2;
  // With a baseline of 100000 kB, 50000 new keys and the smaller slack, the limit is 200000 +
  // 262144 + 100000 = 562144 kB.
  EXPECT_LT(endRss, baseRss.load() * 2 + kSlackKb + freshKeys * kPerStoredKeyKb)
      << freshKeys << " keys stored";

  // The access log: whole lines, seven fields each, one per logged request.
  service.stop();
  // Read only after the service has stopped, so that its last lines are in the file.
  std::ifstream log(logPath);
  std::stringstream text;
  text << log.rdbuf();
  std::remove(logPath);
  std::string all = text.str();
  // Checked on the whole text, because getline would return an unfinished last line like any
  // other.
  ASSERT_TRUE(all.empty() || all.back() == '\n') << "the log ends in a partial line";
  std::map<std::string, long> seen;
  std::istringstream lines(all);
  std::string line;
  long count = 0, bad = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> f = splitFields(line);
    // The status is padded on the left, so leading spaces are cut before it is compared and used
    // in the key.
    std::string status = f.size() == 7 ? f[1].substr(f[1].find_first_not_of(' ')) : "";
    bool ok = f.size() == 7 && isClock(f[0]) && status.size() == 3 && f[3] == "127.0.0.1" &&
              line.find('\x1b') == std::string::npos;
    if (!ok) {
      // The banner and persistence lines are not access-log lines; anything else that is not one is
      // a fault.
      if (line.find(" | ") != std::string::npos && bad++ < 5)
        ADD_FAILURE() << "malformed log line: " << line;
      continue;
    }
    ++count;
    // Fields 4 and 5 are the method and the path, which with the status give the form used by the
    // clients' tallies.
    ++seen[f[4] + " " + f[5] + " " + status];
  }
  // Counts each malformed line that contains the separator, though only the first five are
  // printed.
  EXPECT_EQ(bad, 0);
  std::printf("soak: %ld access-log lines\n", count);
  if (freshKeys >= kKeysTheStoreSurelyHolds) {
    // The full store may have dropped repeated keys, which then ran once more.
    long reruns = seen[kPost] - expected[kPost];
    EXPECT_GE(reruns, 0);
    EXPECT_LE(reruns, shared.repeatedUses);
    std::printf("soak: %ld repeated-key runs after the store dropped them\n", reruns);
    // Set equal so that the final comparison still tests all other entries exactly.
    expected[kPost] = seen[kPost];
  }
  long expectedCount = 0;
  for (const auto& [k, n] : expected) expectedCount += n;
  EXPECT_EQ(count, expectedCount);
  // Works in both directions: a request without its line fails, and so does a line that no client
  // expected, such as one for a preflight or a refused head.
  EXPECT_EQ(seen, expected);
}

}  // namespace
