// What the profiling hooks cost on the request path when no profile runs, and
// what a trace costs while one does; what the contention recorder costs per
// event (short events are sampled, long ones always recorded).
#include <benchmark/benchmark.h>

#include <mutex>

#include "http/app.h"
#include "http/profiled_mutex.h"
#include "http/request_context.h"
#include "http/trace_hooks.h"
#include "stages/pprof/profiles.h"

namespace {

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexUncontended);

void BM_ProfiledMutexUncontended(benchmark::State& state) {
  http::Mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_ProfiledMutexUncontended);

void BM_EntrySpanWithoutTrace(benchmark::State& state) {
  http::App app;
  http::RequestContext ctx(app);
  for (auto _ : state) {
    http::EntrySpan span(ctx, 3, false);
    benchmark::DoNotOptimize(&span);
  }
}
BENCHMARK(BM_EntrySpanWithoutTrace);

// The hook as a contended lock calls it, with a wait of state.range(0) ns.
void BM_ContentionHook(benchmark::State& state) {
  stages::pprof::installContentionHook();
  http::ContentionHook hook = http::contentionHook();
  auto wait = std::chrono::nanoseconds(state.range(0));
  for (auto _ : state) hook(http::Contention::kBlocked, wait);
}
BENCHMARK(BM_ContentionHook)->Arg(2'000)->Arg(200'000);

}  // namespace
