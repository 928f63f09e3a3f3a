// Heap allocations per request in steady state: a counting operator new around
// whole requests through the production chain, without sockets. Its own binary,
// so the counting allocator disturbs no other benchmark.
#include <atomic>
#include <cstdio>
#include <string>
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
  // Where a fresh idempotency key is written before each pass (0: none).
  std::size_t keyDigitsEnd = 0;
};

constexpr std::string_view kPostFreshKey =
    "POST /v1/ansprechpartner/new HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n"
    "X-Idempotency-Key: 00000000-0000-4000-8000-000000000000\r\n"
    "Content-Length: 0\r\n\r\n";

// Writes n in hexadecimal into the 12 digits that end at end.
void writeKeyDigits(std::string& request, std::size_t end, unsigned long n) {
  for (std::size_t i = 0; i < 12; ++i, n >>= 4) request[end - 1 - i] = "0123456789abcdef"[n & 15];
}

// Allocations per request over many passes on one connection, after a warm-up
// that fills every pool and scratch buffer.
double allocationsPerRequest(const Case& c) {
  const http::App& app = bench::serviceApp();
  std::string request(c.request);
  bench::ReplayTransport transport(request);
  http::ConnectionState connection;
  connection.remoteIp = "192.0.2.10";
  http::RequestContext ctx(app);
  std::string out;
  unsigned long passes = 0;
  auto pass = [&] {
    if (c.keyDigitsEnd != 0) writeKeyDigits(request, c.keyDigitsEnd, ++passes);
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
      // Every request with a key of its own: each runs the handler and stores its answer.
      {"POST /v1/ansprechpartner/new (fresh key)", kPostFreshKey,
       kPostFreshKey.find("\r\nContent-Length")},
  };
  double results[std::size(cases)];
  {
    bench::QuietStdout quiet;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      results[i] = allocationsPerRequest(cases[i]);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::printf("%-42s %6.2f heap allocations per request\n", cases[i].name, results[i]);
  }
  return 0;
}
