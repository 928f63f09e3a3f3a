// Cost per request of the compression stage: a 2 KB JSON body shaped like the
// monitor's figures, through a one-stage chain in process, by encoding. The
// "none" case is the chain without compression work; the difference to it is
// the stage's cost. The encoders alone are measured beside it.
#include <benchmark/benchmark.h>

#include <string>

#include "http/app.h"
#include "stages/compress/compress.h"
#include "stages/compress/encoders.h"

namespace {

// About 2 KB of the monitor's JSON: per-sample process and host figures.
const std::string& monitorBody() {
  // Built on the first call and shared afterwards, so the stage and encoder cases all work on
  // identical bytes.
  static const std::string body = [] {
    std::string out = "{\"samples\":[";
    // The size is tested before a sample is added, so the body ends a little over the limit. A
    // sample takes 122 bytes plus a comma: 16 samples give 1979 bytes, still under 2000, so a 17th
    // follows and the finished body has 2104. The seconds run from 10 to 26 and stay two digits.
    for (int i = 0; out.size() < 2000; ++i) {
      if (i > 0) out += ",";
      out += "{\"time\":\"14:03:" + std::to_string(10 + i) +
             "\",\"pid\":{\"cpu\":" + std::to_string(i % 7) + ".0" + std::to_string(i % 10) +
             ",\"ram\":" + std::to_string(21'000'000 + i * 4096) +
             ",\"conns\":" + std::to_string(3 + i % 4) +
             "},\"os\":{\"cpu\":" + std::to_string(12 + i % 5) +
             ".5,\"ram\":" + std::to_string(8'000'000'000LL + i * 65536) +
             ",\"total_ram\":16000000000}}";
    }
    out += "]}";
    return out;
  }();
  return body;
}

const http::App& compressApp() {
  static const std::unique_ptr<http::App> app = [] {
    auto a = std::make_unique<http::App>();
    a->use(stages::compress());
    a->get("/dbg/monitor", [](http::RequestContext& ctx) {
      ctx.set("Content-Type", "application/json");
      // The body is filled again on every dispatch, so this copy is part of each case's time,
      // "none" included, and cancels out in the difference.
      ctx.body().assign(monitorBody());
      return http::Error();
    });
    return a;
  }();
  return *app;
}

void runStage(benchmark::State& state, std::string_view acceptEncoding) {
  const http::App& app = compressApp();
  http::RequestContext ctx(app);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset comes before the request is filled in, because the loop reuses one context and pushes
    // its header again in each pass.
    ctx.reset();
    http::Request& r = ctx.request();
    r.method = "GET";
    r.target = r.path = "/dbg/monitor";
    // An empty acceptEncoding means no header at all, not a header with an empty value.
    if (!acceptEncoding.empty()) r.headers.push_back({"Accept-Encoding", acceptEncoding});
    app.dispatch(ctx);
    bytes = ctx.responseBody().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["body_in"] = static_cast<double>(monitorBody().size());
  state.counters["body_out"] = static_cast<double>(bytes);
}

void BM_CompressStage_None(benchmark::State& state) {
  runStage(state, "");
}
void BM_CompressStage_Brotli(benchmark::State& state) {
  // Each compressing case offers a single coding, so the stage has no choice between several to
  // make.
  runStage(state, "br");
}
void BM_CompressStage_Gzip(benchmark::State& state) {
  runStage(state, "gzip");
}
void BM_CompressStage_Deflate(benchmark::State& state) {
  runStage(state, "deflate");
}
BENCHMARK(BM_CompressStage_None);
BENCHMARK(BM_CompressStage_Brotli);
BENCHMARK(BM_CompressStage_Gzip);
BENCHMARK(BM_CompressStage_Deflate);

// Takes ownership of one encoder and reuses it for all passes, so creating it is not timed. The
// size reported is that of the last output.
void runEncoder(benchmark::State& state, std::unique_ptr<stages::BodyEncoder> encoder) {
  for (auto _ : state) {
    bool ok = encoder->encode(monitorBody());
    benchmark::DoNotOptimize(ok);
  }
  state.counters["body_out"] = static_cast<double>(encoder->buffer().size());
}

void BM_Encoder_Brotli(benchmark::State& state) {
  runEncoder(state, stages::makeBrotliEncoder(4, 22));
}
void BM_Encoder_Gzip(benchmark::State& state) {
  runEncoder(state, stages::makeGzipEncoder(6));
}
void BM_Encoder_Deflate(benchmark::State& state) {
  // The HTTP coding named "deflate" is the zlib format, hence the zlib encoder as the counterpart
  // of the stage's deflate case.
  runEncoder(state, stages::makeZlibEncoder(6));
}
BENCHMARK(BM_Encoder_Brotli);
BENCHMARK(BM_Encoder_Gzip);
BENCHMARK(BM_Encoder_Deflate);

}  // namespace
