#include "stages/monitor/monitor.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "http/threads.h"
#include "stages/monitor/page.h"

namespace stages {
namespace {

// The process's figures. The refresher thread co-owns them, so they outlive
// every reader; the static's initialisation runs once even with concurrent callers.
// The first caller's settings decide (the chain builds one monitor stage).
std::shared_ptr<const MonitorStats> processStats(const MonitorSettings& settings) {
  static const std::shared_ptr<const MonitorStats> stats = [interval = settings.refreshInterval,
                                                            root = settings.procRoot] {
    auto created = std::make_shared<MonitorStats>(root, getpid(), availableProcessors());
    // On the start-up thread, so the JSON has figures from the first request on.
    created->measure();
    http::Error failed = http::spawnDetached("monitor", [created, interval] {
      for (;;) {
        http::sleepFor(interval);
        created->measure();
      }
    });
    // Without its thread the page shows the start-up figures; serving goes on.
    if (failed) std::fputs(("monitor: figures are not refreshed: " + failed.text() + "\n").c_str(), stderr);
    return std::shared_ptr<const MonitorStats>(created);
  }();
  return stats;
}

}  // namespace

http::RequestHandler monitor(const MonitorSettings& settings,
                             std::shared_ptr<const MonitorStats> stats) {
  auto page = std::make_shared<const std::string>(renderMonitorPage({
      .title = settings.title,
      .pollDelayMs = monitorPollDelayMs(settings.refreshInterval),
      .fontUrl = settings.fontUrl,
      .chartJsUrl = settings.chartJsUrl,
      .chartJsIntegrity = settings.chartJsIntegrity,
      .extraHead = settings.extraHead,
  }));
  return [page, stats = std::move(stats), jsonOnly = settings.jsonOnly](http::RequestContext& ctx) {
    if (ctx.method() != "GET") return http::httpError(405, "Method Not Allowed");
    ctx.setStatus(200);
    if (jsonOnly || ctx.header("Accept") == "application/json") {
      stats->copyJson(ctx.body());
      ctx.set("Content-Type", "application/json");
      return http::Error();
    }
    ctx.set("Content-Type", "text/html; charset=utf-8");
    ctx.body().assign(*page);
    return http::Error();
  };
}

http::RequestHandler monitor(const MonitorSettings& settings) {
  return monitor(settings, processStats(settings));
}

}  // namespace stages
