// A test-only server: the production chain and routes on a free loopback port
// (printed as "port <n>" on standard output), plus routes that make named
// functions dominate a profile: a busy loop, a contended lock, allocations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http/app.h"
#include "http/logger.h"
#include "http/profiled_mutex.h"
#include "http/server/server.h"
#include "http/threads.h"
#include "main/middlewares.h"
#include "routers/ansprechpartner/ansprechpartner.h"
#include "stages/pprof/pprof.h"

namespace pprof_test {

// atol stops at the first character that is not a digit, so "threads=4&rounds=10" gives 4 for
// "threads". The fallback applies only when the key is absent; a value that is no number gives 0.
long number(http::RequestContext& ctx, std::string_view name, long fallback) {
  std::string_view q = ctx.query();
  std::string key = std::string(name) + "=";
  std::size_t at = q.find(key);
  if (at == std::string_view::npos) return fallback;
  return std::atol(std::string(q.substr(at + key.size())).c_str());
}

// Takes the result of busyLoop, so that the compiler cannot drop the arithmetic as unused.
std::atomic<std::uint64_t> gSink{0};

// noinline, here and below, keeps a frame under the function's own name, which the client test
// searches for.
[[gnu::noinline]] std::uint64_t busyLoop(long milliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::uint64_t x = 1;
  while (std::chrono::steady_clock::now() < end) {
    // Many steps between two clock reads keep most of the CPU time in this function and not in the
    // clock.
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  gSink.fetch_add(x);
  return x;
}

http::Mutex gContended;

[[gnu::noinline]] void contendWorker(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    gContended.lock();
    // Sleeps with the lock held on purpose: the other workers must wait, and that wait is what the
    // mutex and block profiles show.
    http::sleepFor(std::chrono::milliseconds(5));
    gContended.unlock();
  }
}

[[gnu::noinline]] void contend(int threads, int rounds) {
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    std::thread t;
    // spawnJoinable returns an error that tests false on success. A thread that could not start is
    // left out, so the rest still run and are joined.
    if (!http::spawnJoinable("contender", [rounds] { contendWorker(rounds); }, t)) workers.push_back(std::move(t));
  }
  for (auto& t : workers) t.join();
}

// Kept for the process: the heap profile must show it.
std::vector<std::unique_ptr<char[]>> gRetained;
http::Mutex gRetainedMutex;

// Sixteen blocks of 64 KiB make one megabyte, so mb=8 keeps 128 blocks. They are allocated before
// the lock is taken, which is then held only to move the pointers.
[[gnu::noinline]] void retainMemory(long megabytes) {
  std::vector<std::unique_ptr<char[]>> chunks;
  for (long i = 0; i < megabytes * 16; ++i) {
    chunks.push_back(std::make_unique<char[]>(64 * 1024));
    chunks.back()[0] = static_cast<char>(i);
  }
  std::lock_guard lock(gRetainedMutex);
  for (auto& c : chunks) gRetained.push_back(std::move(c));
}

// Held until /test/release: made on a thread of its own, which starts with its
// first allocation here.
std::vector<std::unique_ptr<char[]>> gHeld;
http::Mutex gHeldMutex;

// objects must be at least 1, as it divides; the /test/hold route sees to that. For kb=32768 and
// objects=32768 each block has 1024 bytes. Reserving first spares the vector's repeated growth,
// which would add allocations under this function's name.
[[gnu::noinline]] void allocateHeld(long kilobytes, long objects) {
  std::vector<std::unique_ptr<char[]>> chunks;
  chunks.reserve(static_cast<std::size_t>(objects));
  std::size_t size = static_cast<std::size_t>(kilobytes * 1024 / objects);
  for (long i = 0; i < objects; ++i) {
    chunks.push_back(std::make_unique<char[]>(size));
    chunks.back()[0] = static_cast<char>(i);
  }
  std::lock_guard lock(gHeldMutex);
  for (auto& c : chunks) gHeld.push_back(std::move(c));
}

void holdOnFreshThread(long kilobytes, long objects) {
  std::thread holder;
  // Joined before the reply goes out, so the blocks are already in gHeld when the client asks for
  // a profile.
  if (!http::spawnJoinable("holder", [kilobytes, objects] { allocateHeld(kilobytes, objects); }, holder)) holder.join();
}

void releaseHeld() {
  // Declared before the lock and so destroyed after it: the blocks are freed once the mutex is
  // released.
  std::vector<std::unique_ptr<char[]>> gone;
  std::lock_guard lock(gHeldMutex);
  // A swap also hands over the vector's own buffer, which grew inside allocateHeld; clear() would
  // keep it, and with it possibly that name in the heap profile.
  gone.swap(gHeld);
}

}  // namespace pprof_test

int main() {
  http::Logger logger(stdout);
  http::App app;
  main_::RegisterMiddlewares(app);
  http::Group group = app.group("/v1/ansprechpartner");
  routers::RegisterAnsprechpartnerRouter(group, logger);
  app.get("/test/busy", [](http::RequestContext& ctx) {
    pprof_test::busyLoop(pprof_test::number(ctx, "ms", 1000));
    ctx.sendText("done");
    return http::Error();
  });
  app.get("/test/contend", [](http::RequestContext& ctx) {
    pprof_test::contend(static_cast<int>(pprof_test::number(ctx, "threads", 4)),
                        static_cast<int>(pprof_test::number(ctx, "rounds", 10)));
    ctx.sendText("done");
    return http::Error();
  });
  app.get("/test/retain", [](http::RequestContext& ctx) {
    pprof_test::retainMemory(pprof_test::number(ctx, "mb", 16));
    ctx.sendText("done");
    return http::Error();
  });
  app.get("/test/hold", [](http::RequestContext& ctx) {
    pprof_test::holdOnFreshThread(pprof_test::number(ctx, "kb", 4096),
                                  std::max(1L, pprof_test::number(ctx, "objects", 1)));
    ctx.sendText("done");
    return http::Error();
  });
  app.get("/test/release", [](http::RequestContext& ctx) {
    pprof_test::releaseHeld();
    ctx.sendText("done");
    return http::Error();
  });
  http::Server server(app);
  if (http::Error e = server.bind("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  // The port is known only after bind, as 0 lets the system choose. The client test expects this
  // line at the very start of the output.
  std::printf("port %d\n", server.port());
  // Output to a file is buffered in full, so without the flush the client test would wait in vain
  // while serve() blocks.
  std::fflush(stdout);
  http::Error e = server.serve();
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 1;
}
