// Stage 7, answers by itself (never calls `next`): the live monitor at its
// mount prefix. A GET whose "Accept" is exactly "application/json" gets the
// figures as JSON; any other GET gets the page; every other method (HEAD
// included) gets the 405 error, which the access log answers.
//
// Shared state: the process's figures (MonitorStats), created with their first
// measurement when the first monitor stage is built and refreshed from then on
// by one background thread for the life of the process. Requests only copy the
// JSON encoded at the last refresh, under the figures' lock; they never measure
// nor encode.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/json.h"
#include "http/router.h"
#include "stages/monitor/stats.h"

namespace stages {

struct MonitorSettings {
  std::chrono::milliseconds refreshInterval{3000};
  // Where the figures are read: "/proc", or HOST_PROC as the process's
  // environment held it at start (see procRoot).
  std::string procRoot = "/proc";
  std::string_view title = "Ansprechpartner Monitor";
  // Every GET gets the JSON when on.
  bool jsonOnly = false;
  std::string_view fontUrl =
      "https://fonts.googleapis.com/css2?family=Roboto:wght@400;900&display=swap";
  std::string_view chartJsUrl = "https://cdn.jsdelivr.net/npm/chart.js@2.9.4/dist/Chart.min.js";
  // sha384 of that file as published in the chart.js 2.9.4 package; the host
  // serves the package's bytes unchanged, so any other bytes are refused.
  std::string_view chartJsIntegrity =
      "sha384-zNy6FEbO50N+Cg5wap8IKA4M/ZnLJgzc6w2NqACZaK0u0FXfOWRRJOnQtpZun8ha";
  std::string_view extraHead = "";
};

// The stage over a given set of figures (tests build their own).
http::RequestHandler monitor(const MonitorSettings& settings,
                             std::shared_ptr<const MonitorStats> stats);
// The stage over the process's figures, starting their refresher on first use.
http::RequestHandler monitor(const MonitorSettings& settings = {});

}  // namespace stages
