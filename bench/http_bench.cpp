// The HTTP core's steps one by one: parsing, route matching, response writing, JSON.
#include <benchmark/benchmark.h>

#include "stages/security_headers.h"

#include <cstring>
#include <string>

#include "bench_support.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "routers/ansprechpartner/ansprechpartner.h"

namespace {

// A browser-like request: the parser canonicalises names in place, so each pass copies it afresh.
constexpr std::string_view kBrowserGet =
    "GET /v1/ansprechpartner/all?limit=10 HTTP/1.1\r\n"
    "Host: localhost:3000\r\n"
    "user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36\r\n"
    "accept: application/json,text/plain,*/*\r\n"
    "accept-encoding: gzip, deflate, br\r\n"
    "accept-language: de-AT,de;q=0.9,en;q=0.8\r\n"
    "x-request-id: 7b0c8f5e-2d7a-4c1e-9b3f-1a2b3c4d5e6f\r\n"
    "connection: keep-alive\r\n"
    "\r\n";

void parseRequest(benchmark::State& state, std::string_view bytes) {
  char buf[http::kReadBufferSize];
  http::Request request;
  for (auto _ : state) {
    // The copy is timed together with the parse. Nothing here checks the size, so bytes must fit
    // in kReadBufferSize or the copy runs past buf.
    std::memcpy(buf, bytes.data(), bytes.size());
    request.clear();
    http::HeadResult r = http::parseHead(buf, bytes.size(), request);
    benchmark::DoNotOptimize(r.length);
    benchmark::DoNotOptimize(request.headers.data());
  }
  // Bytes over the whole run, iterations times request size, from which the library reports a
  // rate: the small and the browser request can be compared per byte as well as per pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
void BM_ParseRequest_Small(benchmark::State& state) {
  parseRequest(state, bench::kGetOne);
}
void BM_ParseRequest_Browser(benchmark::State& state) {
  parseRequest(state, kBrowserGet);
}
BENCHMARK(BM_ParseRequest_Small);
BENCHMARK(BM_ParseRequest_Browser);

// Route matching alone: the service's route table without stages, handlers that do nothing.
void routeMatch(benchmark::State& state, std::string_view method, std::string_view path) {
  http::App app;
  http::Group group = app.group("/v1/ansprechpartner");
  auto none = [](http::RequestContext&) { return http::Error{}; };
  group.post("/new", none);
  // Of the two GET routes, "all" fits only this literal one, as it is no integer, and "1" fits
  // only /:id<int>.
  group.get("/all", none);
  group.get("/:id<int>", none);
  group.put("/:id<int>", none);
  group.del("/:id<int>", none);
  http::RequestContext ctx(app);
  for (auto _ : state) {
    // One context serves every pass, so it is reset first; method and path are then set by hand,
    // which keeps parsing out of the figure.
    ctx.reset();
    ctx.request().method = method;
    ctx.request().path = path;
    http::Error e = ctx.run().take();
    benchmark::DoNotOptimize(e);
  }
}
void BM_RouteMatch_Id(benchmark::State& state) {
  routeMatch(state, "GET", "/v1/ansprechpartner/1");
}
void BM_RouteMatch_All(benchmark::State& state) {
  routeMatch(state, "GET", "/v1/ansprechpartner/all");
}
// The path lies outside the group's prefix, so none of the five routes can match: this is the cost
// of a miss.
void BM_RouteMatch_NotFound(benchmark::State& state) {
  routeMatch(state, "GET", "/missing");
}
BENCHMARK(BM_RouteMatch_Id);
BENCHMARK(BM_RouteMatch_All);
BENCHMARK(BM_RouteMatch_NotFound);

void BM_JsonEncode_One(benchmark::State& state) {
  routers::Ansprechpartner one{1, "Ilvana", "Drosch"};
  // Declared outside the loop because clear() keeps the capacity: once the buffer has grown,
  // passes time the encoding and not the string's allocations.
  std::string out;
  for (auto _ : state) {
    out.clear();
    http::JsonWriter w(out);
    routers::toJson(w, one);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonEncode_One);

void BM_JsonEncode_All(benchmark::State& state) {
  // The list is built once, before timing starts, so only its encoding is measured.
  std::vector<routers::Ansprechpartner> all = routers::defaultPartners();
  std::string out;
  for (auto _ : state) {
    out.clear();
    http::JsonWriter w(out);
    routers::toJson(w, all);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonEncode_All);

void BM_JsonEncode_EscapedString(benchmark::State& state) {
  // Mixes what JSON requires to be escaped (quotes, backslash, tab, newline) with multi-byte UTF-8
  // and plain runs, so a pass covers both escaping and copying.
  std::string text = "Grüße <a&b> \"quoted\" \\ tab\t line\n and more plain text to copy";
  std::string out;
  for (auto _ : state) {
    out.clear();
    http::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonEncode_EscapedString);

void BM_JsonEncode_Number(benchmark::State& state) {
  std::string out;
  // Seventeen significant digits, the most a double needs to survive a round trip through text, so
  // this is a long case for the formatter; a value like 2.5 would need two.
  double v = 2.3529411764705883;
  for (auto _ : state) {
    out.clear();
    http::appendJsonNumber(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonEncode_Number);

// Serialising a finished answer like the chain leaves it for GET /v1/ansprechpartner/1.
void BM_WriteResponse(benchmark::State& state) {
  http::App app;
  http::RequestContext ctx(app);
  ctx.set("X-Request-Id", "8f9e0a1b-2c3d-4e5f-8a7b-0c1d2e3f4a5b");
  const stages::SecurityHeadersSettings security;
  // Prepared once, outside the loop, so the cost of building the block of security headers stays
  // out of the figure.
  const http::PreparedHeaders prepared(security.fields);
  ctx.responseHeaders().set(prepared);
  ctx.set("Content-Type", "application/json");
  ctx.body().assign(R"({"id":1,"firstname":"Ilvana","lastname":"Drosch"})");
  std::string out;
  http::WriteOptions options;
  for (auto _ : state) {
    out.clear();
    // Only out is cleared between passes; ctx keeps its headers and body, so every pass serialises
    // the same answer.
    http::writeResponse(ctx, options, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteResponse);

}  // namespace
