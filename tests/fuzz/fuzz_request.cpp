// The whole request framing over arbitrary bytes: request line, headers,
// Content-Length and chunked bodies, pipelining, early close. The same stream
// is served once as it comes and once cut into pieces chosen by the input; both
// must dispatch exactly the same requests and give the same statuses, so where
// a request ends never depends on how its bytes arrive.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_transport.h"
#include "http/app.h"
#include "http/request_context.h"

namespace {

struct Run {
  std::vector<std::string> requests;
  std::vector<int> statuses;
};

// Final answers in order; interim 100 answers are left out (they depend on
// whether the body was already there).
std::vector<int> statusesOf(std::string_view out) {
  std::vector<int> statuses;
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ") || out.size() < 12) std::abort();
    int status = std::atoi(std::string(out.substr(9, 3)).c_str());
    std::size_t headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) std::abort();
    std::string_view head = out.substr(0, headEnd + 2);
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::strtoul(std::string(head.substr(at + 18, 12)).c_str(), nullptr, 10);
    }
    if (status != 100) statuses.push_back(status);
    if (headEnd + 4 + length > out.size()) std::abort();
    out.remove_prefix(headEnd + 4 + length);
  }
  return statuses;
}

Run serve(std::string_view input, std::vector<std::size_t> pieces) {
  Run run;
  http::App app;
  app.use([&run](http::RequestContext& ctx) -> http::Error {
    std::string r(ctx.method());
    r.append(" ").append(ctx.target()).append(" ").append(ctx.request().body);
    for (const http::RequestHeader& h : ctx.request().headers)
      r.append("|").append(h.name).append(":").append(h.value);
    run.requests.push_back(std::move(r));
    // A HEAD answer with an empty body carries no length, so the answers stay splittable.
    if (ctx.method() != "HEAD") ctx.sendText("ok");
    return {};
  });
  fuzzing::PieceTransport transport(input, std::move(pieces));
  http::ConnectionState state;
  http::RequestContext ctx(app);
  std::string scratch;
  http::Outcome outcome = http::Outcome::kPark;
  while (outcome == http::Outcome::kPark) {
    if (transport.exhausted()) transport.eof = true;
    outcome = http::serveConnection(app, state, transport, ctx, scratch);
  }
  http::releaseReadBuffer(std::move(state.buffer));
  run.statuses = statusesOf(transport.output);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t count = data[0] % 8;
  if (size < 1 + count) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(std::size_t{data[1 + i]} + 1);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
  Run whole = serve(stream, {});
  Run cut = serve(stream, pieces.empty() ? std::vector<std::size_t>{1} : pieces);
  if (whole.requests != cut.requests || whole.statuses != cut.statuses) std::abort();
  return 0;
}
