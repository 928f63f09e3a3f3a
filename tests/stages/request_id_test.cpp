// ctest-labels: concurrency
#include "stages/request_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "support/chain_harness.h"
#include "support/raw_client.h"
#include "support/chain_client.h"
#include "support/test_server.h"

namespace {

using testing_support::ChainClient;

using stages::RequestIdGenerator;
using stages::RequestIdText;

// Seed bytes 0x00, 0x01, ..., 0x17.
bool countingSeed(std::span<unsigned char> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
  return true;
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Positions count characters of the text form: 14 is the version digit and 19 the variant digit,
// whose two fixed top bits leave only 8, 9, a or b. The digits that stay the same come from the
// seed, while the counter supplies the changing ones.
TEST(NewRequestId, HasTheVersion4LayoutAndAConstantTail) {
  std::string first = stages::NewRequestId();
  std::string previous;
  for (int i = 0; i < 10000; ++i) {
    std::string id = stages::NewRequestId();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE(isLowerHex(id[p])) << id;
      }
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    ASSERT_EQ(id.substr(24), first.substr(24)) << "the last twelve digits stay";
    ASSERT_EQ(id[15], first[15]) << "the low nibble of byte 6 stays";
    // Compares neighbours only; uniqueness over a large set is checked by the test with eight
    // threads.
    ASSERT_NE(id, previous);
    previous = id;
  }
}

// The counter is read from seed bytes 0 to 7, lowest byte first, and is raised before use. Its
// bytes 0 to 5 open the id, byte 7 follows the version byte and byte 6 follows the variant byte.
// Seed byte 9 gives the low digit of 49, seed byte 8 becomes 88 under the variant bits, and seed
// bytes 0a to 0f form the tail.
TEST(RequestIdGenerator, LaysOutCounterAndSeedBytes) {
  // Counter starts at 0x0706050403020100; the first id uses x = ...0101.
  RequestIdGenerator generator(countingSeed);
  EXPECT_EQ(generator.next(), "01010203-0405-4907-8806-0a0b0c0d0e0f");
  // One more step changes only the lowest counter byte, 01 to 02, which is the first byte of the
  // id.
  EXPECT_EQ(generator.next(), "02010203-0405-4907-8806-0a0b0c0d0e0f");
}

TEST(RequestIdGenerator, CarriesIntoHigherCounterBytes) {
  // Seed bytes 0..7 = ff ff ff ff ff ff fe 00: the first add carries into byte 6,
  // whose value appears at byte 9.
  RequestIdGenerator generator([](std::span<unsigned char> out) {
    // Fills the whole seed first, so that the bytes from 8 on keep their known values when the
    // counter bytes are replaced.
    countingSeed(out);
    for (std::size_t i = 0; i < 6; ++i) out[i] = 0xff;
    out[6] = 0xfe;
    out[7] = 0x00;
    return true;
  });
  // 0x00feffffffffffff + 1 = 0x00ff000000000000: the six low bytes turn to zero, and ff shows up
  // after 88.
  EXPECT_EQ(generator.next(), "00000000-0000-4900-88ff-0a0b0c0d0e0f");
}

// The failure is remembered: three ids are asked for, yet the source is called once, and the later
// calls give the zero id too.
TEST(RequestIdGenerator, FailingSourceGivesTheZeroIdAndIsNotRetried) {
  int calls = 0;
  RequestIdGenerator generator([&calls](std::span<unsigned char>) {
    ++calls;
    return false;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(generator.next(), stages::kZeroRequestId);
  EXPECT_EQ(calls, 1);
}

TEST(RequestIdGenerator, ReadsTheSourceOnceForManyIds) {
  // Atomic because the source runs in whichever thread needs the seed first, and that is not known
  // in advance.
  std::atomic<int> calls{0};
  RequestIdGenerator generator([&calls](std::span<unsigned char> out) {
    ++calls;
    return countingSeed(out);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread passes its own buffer, so the generator is the only object the calls share.
      RequestIdText text;
      for (int i = 0; i < 1000; ++i) generator.next(text);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(RequestIdGenerator, UniqueAcrossEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000;
  RequestIdGenerator generator;
  // Sized in full before the threads start: each thread writes only to its own inner vector, and
  // nothing is reallocated, so the results need no lock.
  std::vector<std::vector<RequestIdText>> ids(kThreads, std::vector<RequestIdText>(kPerThread));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (auto& id : ids[static_cast<std::size_t>(t)]) generator.next(id);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<RequestIdText> all;
  all.reserve(kThreads * kPerThread);
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  // Sorting puts equal ids side by side, so one pass over neighbours finds a duplicate among all
  // 800,000, including one made by two different threads.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

struct StageCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string expected;  // empty: a generated id
};

// Test names and failure messages show the case by name.
void PrintTo(const StageCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestIdStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(RequestIdStage, SetsHeaderAndLocal) {
  http::App app;
  app.use(stages::requestId());
  app.get("/x", [](http::RequestContext&) { return http::Error(); });
  testing_support::ChainResponse r =
      testing_support::runChain(app, {"GET", "/x", GetParam().headers});
  std::string id = r.header("X-Request-Id");
  if (GetParam().expected.empty()) {
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
  } else {
    EXPECT_EQ(id, GetParam().expected);
  }
  // The id stored for the rest of the chain must equal the one sent to the client, whether it was
  // echoed or generated.
  EXPECT_EQ(r.requestIdLocal, id);
}

// A client's id is matched by header name without case and echoed without a format check; an empty
// value counts as absent. The case names double as test names, where googletest accepts only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestIdStage,
    ::testing::Values(StageCase{"ClientIdEchoed", {{"X-Request-ID", "abc"}}, "abc"},
                      StageCase{"LowerCaseName", {{"x-request-id", "abc"}}, "abc"},
                      StageCase{
                          "TakenAsIs", {{"X-Request-ID", "not a uuid, {}"}}, "not a uuid, {}"},
                      StageCase{"EmptyGenerates", {{"X-Request-ID", ""}}, ""},
                      StageCase{"AbsentGenerates", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestIdStage, FailingSourceAnswersWithTheZeroId) {
  http::App app;
  auto failing =
      std::make_shared<RequestIdGenerator>([](std::span<unsigned char>) { return false; });
  app.use(stages::requestId({.generator = failing}));
  app.get("/x", [](http::RequestContext&) { return http::Error(); });
  // Asks twice because the failed seed must lead to the zero id on later requests as well, without
  // failing the request.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing_support::runChain(app, {"GET", "/x"}).header("X-Request-Id"),
              stages::kZeroRequestId);
  }
  // An id from the client is still used as it stands, even though the generator has failed.
  EXPECT_EQ(testing_support::runChain(app, {"GET", "/x", {{"X-Request-ID", "mine"}}})
                .header("X-Request-Id"),
            "mine");
}

TEST(RequestIdStage, OnTheWireErrorsIncluded) {
  testing_support::ChainServer server([](http::App& app) {
    app.use(stages::requestId());
    app.get("/fails", [](http::RequestContext&) { return http::makeError("broken"); });
  });
  ChainClient client(server);
  std::vector<std::string> seen;
  // One target fails in its handler and the other has no route, so the header must survive both
  // kinds of error answer.
  for (const char* target : {"/fails", "/nowhere"}) {
    testing_support::RawResponse r = client.roundTrip(testing_support::request("GET", target));
    ASSERT_TRUE(r.has("X-Request-Id")) << r.raw;
    EXPECT_EQ(r.header("X-Request-Id").size(), 36u);
    seen.push_back(r.header("X-Request-Id"));
  }
  EXPECT_NE(seen[0], seen[1]);
  testing_support::RawResponse echoed =
      client.roundTrip(testing_support::request("GET", "/fails", {{"x-request-id", "abc"}}));
  EXPECT_EQ(echoed.header("X-Request-Id"), "abc");
}

}  // namespace
