// ctest-labels: concurrency
#include "stages/monitor/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "stages/access_log/access_log.h"
#include "support/chain_harness.h"
#include "support/raw_client.h"
#include "support/chain_client.h"
#include "support/test_server.h"

namespace {

using testing_support::ChainClient;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;

// Built from the ANSP_SOURCE_DIR macro, so the build has to define it as a string literal.
const std::string kFixtures = std::string(ANSP_SOURCE_DIR) + "/tests/stages/monitor/fixtures/proc";

// Runs the figures through toJson into a fresh string. The stage test further down compares served
// bodies with this output, so both must keep the same member order and number format.
std::string encode(const stages::MonitorFigures& figures) {
  std::string out;
  http::JsonWriter writer(out);
  stages::toJson(writer, figures);
  return out;
}

// Compares the whole text, so a moved member or an added blank fails the test. Clients may still
// parse either, but the exact bytes are what is fixed here.
TEST(MonitorJson, MembersInOrderWithoutBlanks) {
  stages::MonitorFigures f;
  f.pidCpu = 1.5;
  // The largest 64-bit unsigned value. Writing it by way of a double would round it to
  // 18446744073709551616, so this shows that the integer is printed directly.
  f.pidRam = 18446744073709551615ull;
  f.pidConns = 3;
  f.osCpu = 12;
  f.osRam = 2048;
  f.osTotalRam = 4096;
  f.osLoadAvg = 0.25;
  f.osConns = 9;
  EXPECT_EQ(encode(f), R"({"pid":{"cpu":1.5,"ram":18446744073709551615,"conns":3},)"
                       R"("os":{"cpu":12,"ram":2048,"total_ram":4096,"load_avg":0.25,"conns":9}})");
  // Value-initialised figures are zero in each member. This is also the text the stage serves
  // before its first measurement.
  EXPECT_EQ(
      encode({}),
      R"({"pid":{"cpu":0,"ram":0,"conns":0},"os":{"cpu":0,"ram":0,"total_ram":0,"load_avg":0,"conns":0}})");
}

TEST(MonitorJson, FloatsInTheShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases sit on both sides of the points where the notation changes: 1e-6 and 1e20 are still
  // written out, while 1e-7 and 1e+21 take an exponent. Whole numbers get no decimal point, and
  // 33.333333333333336 needs all its digits to read back as the same double.
  const Case cases[] = {
      {0, "0"},
      {12, "12"},
      {0.5, "0.5"},
      {1e-7, "1e-7"},
      {1e+21, "1e+21"},
      {1e-6, "0.000001"},
      {1e20, "100000000000000000000"},
      {33.333333333333336, "33.333333333333336"},
  };
  for (const Case& c : cases) {
    stages::MonitorFigures f;
    // The same value goes into one floating-point member of each object, so the formatting is
    // checked both in "pid" and in "os".
    f.pidCpu = c.value;
    f.osLoadAvg = c.value;
    std::string expected =
        std::string(R"({"pid":{"cpu":)") + c.text +
        R"(,"ram":0,"conns":0},"os":{"cpu":0,"ram":0,"total_ram":0,"load_avg":)" + c.text +
        R"(,"conns":0}})";
    EXPECT_EQ(encode(f), expected) << c.text;
  }
}

// The stage alone over figures measured from the fixture root.
TEST(MonitorStage, AnswersTheFixtureFiguresAsJson) {
  auto stats = std::make_shared<stages::MonitorStats>(kFixtures + "/full", 4242, 4);
  // Measured by hand before the server starts, so the expected body below can be given in full.
  stats->measure();
  testing_support::ChainServer server([&](http::App& app) {
    app.use("/dbg/monitor", stages::monitor(stages::MonitorSettings{}, stats));
  });
  ChainClient client(server);
  RawResponse r =
      client.roundTrip(request("GET", "/dbg/monitor", {{"Accept", "application/json"}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The fixture gives 1200 resident pages. The page size depends on the machine, so the byte count
  // is worked out here; with 4096-byte pages it is 4915200.
  std::uint64_t ram = 1200 * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Memory comes from kB values times 1024: 7200000 kB used gives 7372800000 and 16000000 kB in
  // total gives 16384000000. Both CPU figures are 0 because a single measurement over unchanged
  // files shows no progress.
  EXPECT_EQ(r.body, R"({"pid":{"cpu":0,"ram":)" + std::to_string(ram) +
                        R"(,"conns":4},"os":{"cpu":0,"ram":7372800000,"total_ram":16384000000,)"
                        R"("load_avg":1.25,"conns":6}})");
}

// The JSON is encoded once per refresh; what is served follows each refresh.
TEST(MonitorStage, ServedJsonFollowsEachRefresh) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path root = fs::temp_directory_path() / ("monitor-json-" + std::to_string(getpid()));
  // An earlier run with the same process id may have left its tree behind, and the copy below
  // reports existing files as an error.
  fs::remove_all(root);
  // Links are copied as links. Following them would fail for a descriptor link such as
  // socket:[2002], whose target is no real file.
  fs::copy(kFixtures + "/full", root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto stats = std::make_shared<stages::MonitorStats>(root.string(), 4242, 4);
  // The stage and the test share one stats object, so a measure() call in the test body changes
  // what the running server answers.
  testing_support::ChainServer server([&](http::App& app) {
    app.use("/dbg/monitor", stages::monitor(stages::MonitorSettings{}, stats));
  });
  ChainClient client(server);
  auto json = [&client] {
    return client.roundTrip(request("GET", "/dbg/monitor", {{"Accept", "application/json"}})).body;
  };
  // Before the first measurement: every figure 0.
  EXPECT_EQ(json(), encode({}));
  stats->measure();
  std::string first = json();
  EXPECT_NE(first.find(R"("load_avg":1.25,)"), std::string::npos) << first;
  // A second request without a measurement in between must give the same bytes.
  EXPECT_EQ(json(), first);
  // The temporary stream is closed at the end of this statement, so the new text is in the file
  // before the next request or measurement. Only the first number matters for the load average.
  std::ofstream(root / "loadavg", std::ios::trunc) << "3.5 0.80 0.50 2/345 6789\n";
  EXPECT_EQ(json(), first);  // not before the next refresh
  stats->measure();
  std::string second = json();
  EXPECT_NE(second.find(R"("load_avg":3.5,)"), std::string::npos) << second;
  // The served text must equal a fresh encoding of the current snapshot, which ties the stored
  // JSON to the figures of the same refresh.
  EXPECT_EQ(second, encode(stats->snapshot()));
  fs::remove_all(root);
}

TEST(MonitorStage, JsonOnlyAnswersEveryGetWithJson) {
  auto stats = std::make_shared<stages::MonitorStats>(kFixtures + "/full", 4242, 4);
  stages::MonitorSettings settings;
  settings.jsonOnly = true;
  testing_support::ChainServer server(
      [&](http::App& app) { app.use("/m", stages::monitor(settings, stats)); });
  ChainClient client(server);
  // Sent without an Accept header, which in the default mode would be answered with the HTML page.
  // With jsonOnly the header no longer decides.
  RawResponse r = client.roundTrip(request("GET", "/m"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

// The production chain: the monitor behind the access log.
class MonitorService : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each test gets its own server.
  testing_support::ChainServer server_{testing_support::buildServiceApp};
};

// Live figures differ from run to run, so only the shape is checked. Used with regex_match, the
// pattern must cover the whole body, which also rules out blanks, extra members and another order.
// Byte and connection counts allow digits only, while the floating-point members also allow a
// sign, a point and an exponent.
const std::regex kJsonShape(
    R"(\{"pid":\{"cpu":[-0-9.e+]+,"ram":[0-9]+,"conns":[0-9]+\},)"
    R"("os":\{"cpu":[-0-9.e+]+,"ram":[0-9]+,"total_ram":[0-9]+,"load_avg":[-0-9.e+]+,"conns":[0-9]+\}\})");

TEST_F(MonitorService, PageOrJsonByTheExactAcceptValue) {
  struct Case {
    const char* name;
    std::string request;
    bool json;
  };
  const Case cases[] = {
      {"no Accept", request("GET", "/dbg/monitor"), false},
      {"exactly application/json", request("GET", "/dbg/monitor", {{"Accept", "application/json"}}),
       true},
      {"with a parameter",
       request("GET", "/dbg/monitor", {{"Accept", "application/json; charset=utf-8"}}), false},
      {"in a list", request("GET", "/dbg/monitor", {{"Accept", "text/html, application/json"}}),
       false},
      {"other case", request("GET", "/dbg/monitor", {{"Accept", "Application/JSON"}}), false},
      {"any type", request("GET", "/dbg/monitor", {{"Accept", "*/*"}}), false},
      {"html", request("GET", "/dbg/monitor", {{"Accept", "text/html"}}), false},
  };
  for (const Case& c : cases) {
    ChainClient client(server_);
    RawResponse r = client.roundTrip(c.request);
    ASSERT_EQ(r.status, 200) << c.name << "\n" << r.raw;
    if (c.json) {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
      EXPECT_TRUE(std::regex_match(r.body, kJsonShape)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << c.name;
      EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>")) << c.name;
      EXPECT_NE(r.body.find("<title>Ansprechpartner Monitor</title>"), std::string::npos) << c.name;
    }
  }
}

// The mount path is matched as a plain, case-insensitive prefix of the target. /dbg/monitorx
// matches although no slash follows the prefix, /dbg/monito is one letter short, and
// /x/dbg/monitor has the prefix in the wrong place.
TEST_F(MonitorService, PrefixMatchesWithoutASegmentBoundary) {
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/dbg/monitor", 200},     {"/dbg/monitor/", 200}, {"/dbg/monitorx", 200},
      {"/dbg/monitor/a/b", 200}, {"/DBG/Monitor", 200},  {"/dbg/monitor?x=1", 200},
      {"/dbg/monito", 404},      {"/dbg", 404},          {"/x/dbg/monitor", 404},
  };
  for (const Case& c : cases) {
    ChainClient client(server_);
    RawResponse r = client.roundTrip(request("GET", c.target));
    EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << c.target;
    }
  }
}

TEST_F(MonitorService, OtherMethodsGet405AndAnAccessLogLine) {
  struct Case {
    const char* method;
    bool head;
  };
  for (const Case& c :
       {Case{"POST", false}, Case{"HEAD", true}, Case{"PUT", false}, Case{"DELETE", false}}) {
    // Capturing has to begin before the request is sent, or the access log line for it would be
    // missed.
    testing_support::StdoutCapture capture;
    ChainClient client(server_);
    // The Accept header asks for JSON, yet the answer is 405: the method is decided on first. The
    // last argument tells the client that this is a HEAD request, whose response carries no body.
    RawResponse r = client.roundTrip(
        request(c.method, "/dbg/monitor", {{"Accept", "application/json"}}), c.head);
    std::string out = capture.finish();
    ASSERT_EQ(r.status, 405) << c.method << "\n" << r.raw;
    if (!c.head) {
      EXPECT_EQ(r.body, "Method Not Allowed") << c.method;
    }
    std::string plain;
    // Terminal escapes are removed so that the pattern can match plain text; the failure message
    // below still prints the raw output.
    stages::stripEscapes(out, plain);
    std::vector<std::string> lines = testing_support::splitLines(plain);
    ASSERT_EQ(lines.size(), 1u) << c.method << ": " << out;
    // The time and the third column change with each run and are matched by form only. The last
    // column repeats the reason sent as the response body, and it is logged for HEAD too.
    std::regex line(R"(\d\d:\d\d:\d\d \| 405 \| +\S+ \| 127\.0\.0\.1 \| )" + std::string(c.method) +
                    R"( \| /dbg/monitor \| Method Not Allowed)");
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  }
}

TEST_F(MonitorService, GetsAreLoggedToo) {
  testing_support::StdoutCapture capture;
  ChainClient client(server_);
  RawResponse r =
      client.roundTrip(request("GET", "/dbg/monitor", {{"Accept", "application/json"}}));
  std::string plain;
  stages::stripEscapes(capture.finish(), plain);
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> lines = testing_support::splitLines(plain);
  ASSERT_EQ(lines.size(), 1u) << plain;
  EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
  // A successful request has no message, so the last column holds a dash where a 405 line has its
  // reason.
  EXPECT_TRUE(lines[0].ends_with("| GET | /dbg/monitor | -")) << lines[0];
}

}  // namespace
