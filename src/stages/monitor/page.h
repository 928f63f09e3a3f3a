// The monitor's web page: one HTML document, built once from a fixed template.
// In the browser it polls its own address for the JSON figures and draws four
// rows of value and line chart (CPU, memory, response time, connections).
// Font and chart script are loaded without blocking the page; where the chart
// script does not arrive, the rows still poll and one visible line says why the
// charts are missing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace stages {

struct MonitorPageFields {
  std::string_view title{};       // document title and heading; HTML-escaped
  int pollDelayMs = 2800;         // wait between the end of one poll and the next
  std::string_view fontUrl{};     // style sheet of the web font
  std::string_view chartJsUrl{};  // the line-chart script
  // Subresource Integrity of the chart script ("sha384-..."): the browser refuses a
  // script from the content-delivery host whose bytes do not match.
  std::string_view chartJsIntegrity{};
  std::string_view extraHead{};  // inserted as is inside the page's style sheet
};

// The refresh interval in whole milliseconds minus 200, but at least 200.
int monitorPollDelayMs(std::chrono::milliseconds refreshInterval);

std::string renderMonitorPage(const MonitorPageFields& fields);

}  // namespace stages
