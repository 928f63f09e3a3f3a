// What the profiling hooks cost on the request path when no profile runs, and
// what a trace costs while one does.
#include <benchmark/benchmark.h>

#include <mutex>

#include "http/profiled_mutex.h"
#include "http/request_context.h"
#include "http/trace_hooks.h"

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
  http::RequestContext ctx;
  for (auto _ : state) {
    http::EntrySpan span(ctx, 3, false);
    benchmark::DoNotOptimize(&span);
  }
}
BENCHMARK(BM_EntrySpanWithoutTrace);

}  // namespace
