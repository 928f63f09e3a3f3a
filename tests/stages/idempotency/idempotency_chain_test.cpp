// ctest-labels: concurrency
// Idempotent replay in the production chain: behind request ids, compression,
// security headers and cross-origin rules, in front of the access log.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.h"
#include "support/chain_client.h"
#include "support/test_server.h"

namespace {

using testing_support::ChainClient;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;
using testing_support::ChainServer;

// Sends requests through the whole service chain and checks what a client and the access log see
// when a request carries an idempotency key. The fixture's send captures stdout around one round
// trip, so its line count tells whether the request reached the log (1) or was answered in front
// of it (0). Gtest builds a new fixture, and so a new server, for each test. The last test leaves
// the fixture and uses real sockets, because it needs a client that hangs up before its answer is
// ready.
const std::string kKey = "3f0c8f2e-8a51-4a2b-9d7e-0123456789ab";

// Returns only the pieces that end in a newline: "a\nb" gives {"a"}, and an empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class IdempotencyChainTest : public ::testing::Test {
 protected:
  ChainServer server_{testing_support::buildServiceApp};

  // Sends one request and counts the access-log lines it caused.
  RawResponse send(std::string_view method, std::string_view path,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                   int& logLines) {
    // Gtest allows one stdout capture at a time, so send must not be nested or called from two
    // threads.
    testing::internal::CaptureStdout();
    ChainClient client(server_);
    // The last argument marks HEAD, whose answer has no body even when its headers announce a
    // length.
    RawResponse r = client.roundTrip(request(method, path, headers), method == "HEAD");
    std::string out = testing::internal::GetCapturedStdout();
    // Reset on each call, so a test can reuse one variable and still read the count of its latest
    // request.
    logLines = 0;
    for (const std::string& line : lines(out)) {
      if (line.find(path) != std::string::npos) ++logLines;
    }
    return r;
  }
};

TEST_F(IdempotencyChainTest, AReplayAnswersLikeTheFirstWithoutALogLine) {
  int logged = 0;
  RawResponse first =
      send("POST", "/v1/ansprechpartner/new", {{"X-Idempotency-Key", kKey}}, logged);
  EXPECT_EQ(logged, 1);
  RawResponse second =
      send("POST", "/v1/ansprechpartner/new", {{"X-Idempotency-Key", kKey}}, logged);
  EXPECT_EQ(logged, 0);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.body, "Hello");
  EXPECT_EQ(second.header("Content-Type"), first.header("Content-Type"));
  // The later request's own id and security headers, then the stored ones.
  std::vector<std::string> ids = second.all("X-Request-Id");
  // An ASSERT, because the indexing below needs both elements to exist.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[1], first.header("X-Request-Id"));
  EXPECT_EQ(second.all("X-Content-Type-Options"), (std::vector<std::string>{"nosniff", "nosniff"}));
  // Headers set by the stages in front appear once for the later request and once more from the
  // stored answer. The four names skipped here are exempt from that doubling.
  for (const auto& [name, value] : first.headers) {
    if (name == "Date" || name == "Content-Type" || name == "Content-Length" ||
        name == "Connection")
      continue;
    EXPECT_EQ(second.all(name).size(), 2u) << name;
  }
}

TEST_F(IdempotencyChainTest, ADeleteElsewhereWithTheKeyGetsThePostsAnswer) {
  int logged = 0;
  send("POST", "/v1/ansprechpartner/new", {{"X-Idempotency-Key", kKey}}, logged);
  // Both method and path differ from the POST, yet the key alone decides: 200 and "Hello" come
  // from the stored answer.
  RawResponse other =
      send("DELETE", "/v1/ansprechpartner/1", {{"X-Idempotency-Key", kKey}}, logged);
  EXPECT_EQ(logged, 0);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "Hello");
}

TEST_F(IdempotencyChainTest, AWrongKeyLengthIsRefusedUnloggedAndUncompressed) {
  // One byte either side of the required 36, so both a shorter and a longer key are covered.
  for (std::size_t length : {35u, 37u}) {
    SCOPED_TRACE(length);
    int logged = 0;
    RawResponse r = send(
        "POST", "/v1/ansprechpartner/new",
        {{"X-Idempotency-Key", std::string(length, '7')}, {"Accept-Encoding", "gzip, deflate, br"}},
        logged);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              "invalid idempotency key: invalid length: " + std::to_string(length) + " != 36");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The request offers three encodings, so a missing Content-Encoding shows that the refusal
    // skips compression.
    EXPECT_FALSE(r.has("Content-Encoding"));
    EXPECT_FALSE(r.has("Vary"));
    EXPECT_EQ(logged, 0);
  }
}

TEST_F(IdempotencyChainTest, ANotFoundAnswerIsStoredAndReplayed) {
  int logged = 0;
  RawResponse first =
      send("POST", "/v1/ansprechpartner/nowhere", {{"X-Idempotency-Key", kKey}}, logged);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(logged, 1);
  RawResponse second =
      send("POST", "/v1/ansprechpartner/nowhere", {{"X-Idempotency-Key", kKey}}, logged);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(logged, 0);
}

TEST_F(IdempotencyChainTest, SafeMethodsAndEmptyKeysRunAndAreLogged) {
  int logged = 0;
  // Five bytes would be refused on a POST; a GET passes whatever the key's length.
  RawResponse get = send("GET", "/v1/ansprechpartner/1", {{"X-Idempotency-Key", "short"}}, logged);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(logged, 1);
  RawResponse head = send("HEAD", "/v1/ansprechpartner/1", {{"X-Idempotency-Key", kKey}}, logged);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(logged, 1);
  // An empty value counts as no key. A replay would leave the second round's count at 0.
  for (int i = 0; i < 2; ++i) {
    send("POST", "/v1/ansprechpartner/new", {{"X-Idempotency-Key", ""}}, logged);
    EXPECT_EQ(logged, 1);
  }
}

// A keyed request whose client left before its answer (a recording cut
// short: 499) is not stored, and neither is a streamed answer (a trace): a
// retry with the key runs the request again and gets a real answer.
TEST(IdempotencyOverSockets, AnAnswerNoClientReceivedIsNotStoredSoARetryRunsAgain) {
#if !ANSP_PROFILING
  // GTEST_SKIP returns from the test, so the rest is compiled but not run in such a build.
  GTEST_SKIP() << "profiling is not built in";
#endif
  testing_support::TestServer server(testing_support::buildServiceApp);
  struct Case {
    const char* name;
    const char* key;
    const char* target;
  } cases[] = {
      {"a timed profile whose client left", "0a7f3c1e-5b2d-4e8f-9a6b-1c2d3e4f5a6b", "/debug/pprof/heap?seconds=2"},
      {"a streamed trace whose client left", "1b8e4d2f-6c3e-4f90-8b7c-2d3e4f5a6b7c", "/debug/pprof/trace?seconds=2"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    // Held by pointer so that reset() below can close the connection in the middle of the request.
    auto leaving = std::make_unique<RawClient>(server.port());
    leaving->send(request("POST", c.target, {{"X-Idempotency-Key", c.key}}));
    // Long enough for the request to get under way, and well short of the two seconds it records.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    leaving.reset();
    RawClient retry(server.port());
    RawResponse again = retry.roundTrip(request("POST", c.target, {{"X-Idempotency-Key", c.key}}));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.status, 200) << c.name << ": " << again.body;
    EXPECT_EQ(again.all("X-Request-Id").size(), 1u) << c.name << ": a replay carries two";
    std::size_t runs = 0;
    // The capture spans both requests, so two matching lines mean the retry was run and not
    // replayed.
    for (const std::string& line : lines(log)) runs += line.find("/debug/pprof/") != std::string::npos ? 1 : 0;
    EXPECT_EQ(runs, 2u) << c.name << ": both requests ran and were logged\n" << log;
  }
}

}  // namespace
