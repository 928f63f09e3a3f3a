// Cost per request of the idempotent-replay stage, in process: a POST without
// a key (the stage only looks at the header), a first run with a fresh key
// (two look-ups, the key's lock, the run, encoding and storing), and a replay
// (one look-up, decoding and replaying). A stage in front sets the headers the
// production chain has set by then, so stored answers have their usual size.
#include <benchmark/benchmark.h>

#include "stages/security_headers.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "http/app.h"
#include "stages/idempotency/idempotency.h"
#include "stages/idempotency/key_lock_table.h"
#include "stages/idempotency/store.h"

namespace {

http::Task earlierStages(http::RequestContext& ctx) {
  ctx.set("X-Request-Id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  static const stages::SecurityHeadersSettings kSecurity;
  for (const auto& [name, value] : kSecurity.fields) ctx.set(name, value);
  return ctx.next();
}

std::unique_ptr<http::App> makeApp(std::shared_ptr<stages::AnswerStore> store) {
  auto a = std::make_unique<http::App>();
  a->use(earlierStages);
  a->use(stages::idempotency({}, std::move(store), std::make_shared<stages::KeyLockTable>()));
  a->add("POST", "/v1/ansprechpartner/new", [](http::RequestContext& ctx) {
    ctx.sendText("Hello");
    return http::Error();
  });
  return a;
}

const http::App& idempotencyApp() {
  static const std::unique_ptr<http::App> app = makeApp(std::make_shared<stages::AnswerStore>());
  return *app;
}

void post(const http::App& app, http::RequestContext& ctx, std::string_view key) {
  ctx.reset();
  http::Request& r = ctx.request();
  r.method = "POST";
  r.target = r.path = "/v1/ansprechpartner/new";
  if (!key.empty()) r.headers.push_back({"X-Idempotency-Key", key});
  app.dispatch(ctx);
}

void BM_Idempotency_NoKey(benchmark::State& state) {
  const http::App& app = idempotencyApp();
  http::RequestContext ctx(app);
  for (auto _ : state) post(app, ctx, "");
}

void postFresh(const http::App& app, http::RequestContext& ctx, std::atomic<std::uint64_t>& counter) {
  char key[37];
  std::snprintf(key, sizeof key, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(++counter));
  post(app, ctx, std::string_view(key, 36));
}

void BM_Idempotency_FirstRun(benchmark::State& state) {
  const http::App& app = idempotencyApp();
  http::RequestContext ctx(app);
  // Shared by the threads of the threaded run: every key is new.
  static std::atomic<std::uint64_t> counter{0};
  for (auto _ : state) postFresh(app, ctx, counter);
  if (ctx.status() != 200) state.SkipWithError("unexpected status");
}

// Fresh keys into a store already at its bound, as under a long run of them:
// each answer stored drops the one nearest to expiry.
void BM_Idempotency_FirstRun_StoreFull(benchmark::State& state) {
  static std::atomic<std::uint64_t> counter{1'000'000'000};
  static const auto store = std::make_shared<stages::AnswerStore>();
  static const std::unique_ptr<http::App> app = [] {
    std::unique_ptr<http::App> a = makeApp(store);
    http::RequestContext ctx(*a);
    const std::size_t bound = stages::AnswerStoreSettings{}.maxTotalBytes;
    // Checked now and then: the totals take every shard's lock.
    while (store->totalBytes() < bound - bound / 50) {
      for (int j = 0; j < 10000; ++j) postFresh(*a, ctx, counter);
    }
    return a;
  }();
  http::RequestContext ctx(*app);
  for (auto _ : state) postFresh(*app, ctx, counter);
  if (ctx.status() != 200) state.SkipWithError("unexpected status");
}

void BM_Idempotency_Replay(benchmark::State& state) {
  const http::App& app = idempotencyApp();
  http::RequestContext ctx(app);
  const std::string key = "11111111-2222-4333-8444-555555555555";
  post(app, ctx, key);
  for (auto _ : state) post(app, ctx, key);
  if (ctx.responseHeaders().size() < 20) state.SkipWithError("not replayed");
}

BENCHMARK(BM_Idempotency_NoKey);
BENCHMARK(BM_Idempotency_FirstRun);
BENCHMARK(BM_Idempotency_FirstRun)
    ->Threads(4)
    ->UseRealTime()
    ->Name("BM_Idempotency_FirstRun_4threads");
BENCHMARK(BM_Idempotency_FirstRun_StoreFull);
BENCHMARK(BM_Idempotency_Replay);
BENCHMARK(BM_Idempotency_Replay)->Threads(4)->UseRealTime()->Name("BM_Idempotency_Replay_4threads");

}  // namespace
