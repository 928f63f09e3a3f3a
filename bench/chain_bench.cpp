// Whole requests through the production chain, in process and without sockets.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "http/request_parser.h"
#include "http/server/round_output.h"

namespace {

void servePass(benchmark::State& state, std::string_view request) {
  const http::App& app = bench::serviceApp();
  bench::QuietStdout quiet;
  bench::ReplayTransport transport(request);
  http::ConnectionState connection;
  connection.remoteIp = "192.0.2.10";
  http::RequestContext ctx(app);
  std::string out;
  // As on a server loop: lines are kept and written once per round of 16.
  http::server::RoundOutput round;
  http::LineKeeper::setCurrent(&round);
  long n = 0;
  for (auto _ : state) {
    transport.rearm();
    http::Outcome o = http::serveConnection(app, connection, transport, ctx, out);
    benchmark::DoNotOptimize(o);
    if (++n % 16 == 0) round.writeLines();
  }
  round.writeLines();
  http::LineKeeper::setCurrent(nullptr);
  state.counters["bytes_out/req"] = benchmark::Counter(
      static_cast<double>(transport.written()) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}

// Read, parse, dispatch through all ten stages, write: what a worker does per
// request (the system calls aside: the transport is in memory, the log /dev/null).
void BM_Chain_GetOne(benchmark::State& state) {
  servePass(state, bench::kGetOne);
}
void BM_Chain_GetAll(benchmark::State& state) {
  servePass(state, "GET /v1/ansprechpartner/all HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
}
void BM_Chain_NotFound(benchmark::State& state) {
  servePass(state, "GET /missing HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
}
void BM_Chain_MonitorJson(benchmark::State& state) {
  servePass(
      state,
      "GET /dbg/monitor HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nAccept: application/json\r\n\r\n");
}
void BM_Chain_MethodNotAllowed(benchmark::State& state) {
  servePass(state, "GET /v1/ansprechpartner/new HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
}
BENCHMARK(BM_Chain_GetOne);
BENCHMARK(BM_Chain_GetAll);
BENCHMARK(BM_Chain_NotFound);
BENCHMARK(BM_Chain_MethodNotAllowed);
BENCHMARK(BM_Chain_MonitorJson);
BENCHMARK(BM_Chain_GetOne)->Threads(4)->UseRealTime()->Name("BM_Chain_GetOne_4threads");
// Four workers on the one set of figures: what their lock costs next to GET /1's.
BENCHMARK(BM_Chain_MonitorJson)->Threads(4)->UseRealTime()->Name("BM_Chain_MonitorJson_4threads");

// Dispatch alone on a parsed request: the stages and the handler, no parsing or writing.
void BM_Dispatch_GetOne(benchmark::State& state) {
  const http::App& app = bench::serviceApp();
  bench::QuietStdout quiet;
  http::RequestContext ctx(app);
  char buf[http::kReadBufferSize];
  for (auto _ : state) {
    ctx.reset();
    std::memcpy(buf, bench::kGetOne.data(), bench::kGetOne.size());
    http::parseHead(buf, bench::kGetOne.size(), ctx.request());
    ctx.setRemoteIp("192.0.2.10");
    app.dispatch(ctx);
    benchmark::DoNotOptimize(ctx.responseBody().data());
  }
}
BENCHMARK(BM_Dispatch_GetOne);

}  // namespace
