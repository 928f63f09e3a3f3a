/*
 * Renders the monitor page from known values and searches the returned HTML as plain text for what
 * each value must become. The poll delay and the default settings are checked on their own, since
 * neither needs a rendered page. The URLs are compared as text and not fetched, so the tests need
 * no network.
 */
#include "stages/monitor/page.h"

#include <gtest/gtest.h>

#include <string>

#include "stages/monitor/monitor.h"

namespace {

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
    ++count;
  return count;
}

TEST(MonitorPage, PollDelayIsTheIntervalLess200AtLeast200) {
  using std::chrono::milliseconds;
  EXPECT_EQ(stages::monitorPollDelayMs(milliseconds(3000)), 2800);
  // 401 - 200 = 201 is just above the floor, while 300 - 200 = 100 is raised to 200.
  EXPECT_EQ(stages::monitorPollDelayMs(milliseconds(401)), 201);
  EXPECT_EQ(stages::monitorPollDelayMs(milliseconds(300)), 200);
  EXPECT_EQ(stages::monitorPollDelayMs(milliseconds(0)), 200);
}

TEST(MonitorPage, EveryPlaceholderIsReplaced) {
  std::string page = stages::renderMonitorPage({
      .title = "Ops <b>&</b>",
      .pollDelayMs = 1234,
      .fontUrl = "https://fonts.example/css?a=1&b=2",
      .chartJsUrl = "https://cdn.example/chart.js",
      .chartJsIntegrity = "sha384-abc",
      .extraHead = "body{color:red}",
  });
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // The escaped title must appear twice: in the title element, checked next, and once more
  // elsewhere in the page.
  EXPECT_EQ(occurrences(page, "Ops &lt;b&gt;&amp;&lt;/b&gt;"), 2u);
  EXPECT_NE(page.find("<title>Ops &lt;b&gt;&amp;&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("var POLL_DELAY_MS = 1234;"), std::string::npos);
  // The page's script inserts font and chart script from these attributes.
  EXPECT_NE(page.find(R"(<main data-font="https://fonts.example/css?a=1&amp;b=2" )"
                      R"(data-chart-script="https://cdn.example/chart.js" data-chart-integrity="sha384-abc">)"),
            std::string::npos);
  // Nothing in the head waits for another host.
  EXPECT_EQ(page.find("<script src="), std::string::npos);
  EXPECT_EQ(page.find("<link "), std::string::npos);
  std::size_t style = page.find("<style>");
  std::size_t extra = page.find("body{color:red}");
  // A missing text gives npos, the largest value, so the order checks below mean something only
  // once the extra CSS has been found.
  ASSERT_NE(extra, std::string::npos);
  EXPECT_LT(style, extra);
  EXPECT_LT(extra, page.find("</style>"));
}

TEST(MonitorPage, DefaultsLoadThePinnedChartScriptWithItsHash) {
  stages::MonitorSettings settings;
  EXPECT_EQ(settings.refreshInterval, std::chrono::seconds(3));
  EXPECT_FALSE(settings.jsonOnly);
  EXPECT_TRUE(settings.extraHead.empty());
  EXPECT_NE(settings.chartJsUrl.find("chart.js@2.9.4/dist/Chart.min.js"), std::string_view::npos);
  // A browser refuses a script that does not match its integrity hash, so the version in the URL
  // and this hash have to change together.
  EXPECT_TRUE(settings.chartJsIntegrity.starts_with("sha384-"));
  EXPECT_NE(settings.fontUrl.find("family=Roboto:wght@400;900"), std::string_view::npos);
}

TEST(MonitorPage, InitialValuesAndRows) {
  std::string page = stages::renderMonitorPage({.title = "T"});
  for (const char* part : {R"(id="cpu">0.00%<)", R"(>0.00 MB<)", R"(id="rtime">0ms<)",
                           R"(id="conns">0<)", "CPU Usage", "Memory Usage", "Response Time",
                           "Open Connections", R"(title="PID used / OS used / OS total")"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(occurrences(page, "<canvas "), 4u);
}

}  // namespace
