// Heap allocations per request in steady state: a counting operator new around
// whole requests through the production chain, without sockets. Its own binary,
// so the counting allocator disturbs no other benchmark.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "bench_support.h"

namespace {

std::atomic<long> gAllocations{0};

void* countedAlloc(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

struct Case {
  const char* name;
  std::string_view request;
};

// Allocations per request over many passes on one connection, after a warm-up
// that fills every pool and scratch buffer.
double allocationsPerRequest(std::string_view request) {
  const http::App& app = bench::serviceApp();
  bench::ReplayTransport transport(request);
  http::ConnectionState connection;
  connection.remoteIp = "192.0.2.10";
  http::RequestContext ctx(app);
  std::string out;
  auto pass = [&] {
    transport.rearm();
    http::serveConnection(app, connection, transport, ctx, out);
  };
  for (int i = 0; i < 2000; ++i) pass();
  constexpr int kPasses = 20000;
  long before = gAllocations.load();
  for (int i = 0; i < kPasses; ++i) pass();
  return static_cast<double>(gAllocations.load() - before) / kPasses;
}

}  // namespace

void* operator new(std::size_t size) {
  return countedAlloc(size);
}
void* operator new[](std::size_t size) {
  return countedAlloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a) {
  return countedAlignedAlloc(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return countedAlignedAlloc(size, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

int main() {
  const Case cases[] = {
      {"GET /v1/ansprechpartner/1", bench::kGetOne},
      {"GET /v1/ansprechpartner/all",
       "GET /v1/ansprechpartner/all HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"},
      {"GET /missing (404)", "GET /missing HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"},
      {"GET /v1/ansprechpartner/new (405)",
       "GET /v1/ansprechpartner/new HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"},
      {"GET /dbg/monitor (JSON)",
       "GET /dbg/monitor HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nAccept: application/json\r\n\r\n"},
  };
  double results[std::size(cases)];
  {
    bench::QuietStdout quiet;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      results[i] = allocationsPerRequest(cases[i].request);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::printf("%-34s %6.2f heap allocations per request\n", cases[i].name, results[i]);
  }
  return 0;
}
