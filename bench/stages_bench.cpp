// The per-request work of single stages: request identifiers and the access-log line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "http/server/round_output.h"
#include "http/request_parser.h"
#include "stages/access_log/access_log.h"
#include "stages/request_id.h"

namespace {

void BM_NewRequestId(benchmark::State& state) {
  for (auto _ : state) {
    std::string id = stages::NewRequestId();
    benchmark::DoNotOptimize(id.data());
  }
}
BENCHMARK(BM_NewRequestId);

// The form the stage uses: into a fixed buffer, no heap.
void BM_RequestIdIntoBuffer(benchmark::State& state) {
  stages::RequestIdGenerator& generator = stages::processRequestIdGenerator();
  stages::RequestIdText text;
  for (auto _ : state) {
    generator.next(text);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RequestIdIntoBuffer);
BENCHMARK(BM_RequestIdIntoBuffer)
    ->Threads(4)
    ->UseRealTime()
    ->Name("BM_RequestIdIntoBuffer_4threads");

// An application of one route, with or without the access-log stage in front.
// The thread holds an output barrier, as a server worker does, so the line is
// built and kept, and written to /dev/null once per 1000 requests: what is
// measured is the line, not the system call.
void dispatchLoop(benchmark::State& state, bool withLog) {
  static int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  http::App app;
  if (withLog) {
    stages::AccessLogSettings config;
    config.fd = null;
    config.colors = false;
    app.use(stages::accessLog(config));
  }
  app.get("/v1/ansprechpartner/1", [](http::RequestContext& ctx) {
    ctx.sendText("x");
    return http::Error();
  });
  http::server::RoundOutput round;
  http::LineKeeper::setCurrent(&round);
  http::RequestContext ctx(app);
  char buf[http::kReadBufferSize];
  long n = 0;
  for (auto _ : state) {
    ctx.reset();
    std::memcpy(buf, bench::kGetOne.data(), bench::kGetOne.size());
    http::parseHead(buf, bench::kGetOne.size(), ctx.request());
    ctx.setRemoteIp("192.0.2.10");
    app.dispatch(ctx);
    if (++n % 1000 == 0) round.writeLines();
  }
  round.writeLines();
  http::LineKeeper::setCurrent(nullptr);
}

// The difference between the two is the access-log stage: clock, latency, line, filter.
void BM_AccessLogLine(benchmark::State& state) {
  dispatchLoop(state, true);
}
void BM_AccessLogLine_Baseline(benchmark::State& state) {
  dispatchLoop(state, false);
}
BENCHMARK(BM_AccessLogLine);
BENCHMARK(BM_AccessLogLine_Baseline);

}  // namespace
