#include "stages/pprof/pprof.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <string>

#include "http/scheduler.h"
#include "http/thread_budget.h"
#include "stages/pprof/handler.h"
#include "stages/pprof/named.h"
#include "stages/pprof/profiles.h"
#include "stages/pprof/sniff.h"

namespace stages {
namespace {

using namespace pprof;

ProfileHandler findHandler(std::string_view rest) {
  for (const Profile& profile : kProfiles) {
    if (profile.path == rest) return profile.serve;
  }
  return nullptr;
}

// The handler gets the decoded path; the path part of the target (everything
// before "?", a fragment included, as a request URI has no fragment) must decode.
bool decodeTargetPath(std::string_view target, std::string& path) {
  if (!target.starts_with('/')) return false;
  return percentDecode(target.substr(0, target.find('?')), path);
}

void redirect(http::RequestContext& ctx, std::string_view location) {
  ctx.setStatus(302);
  ctx.set("Location", location);
}

// Profile requests on the blocking pool at once, at most: beyond them a request
// is answered 503 on its loop, so a flood of profile requests (abandoned
// thread dumps) costs no thread. Owner: this file; an atomic count.
constexpr int kMostInPool = 16;
std::atomic<int> gInPool{0};

// Holds one of the places above while it lives, if it got one.
class PoolPlace {
 public:
  PoolPlace() : held_(gInPool.fetch_add(1) < kMostInPool) {
    if (!held_) gInPool.fetch_sub(1);
  }
  ~PoolPlace() {
    if (held_) gInPool.fetch_sub(1);
  }
  PoolPlace(const PoolPlace&) = delete;
  PoolPlace& operator=(const PoolPlace&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

// The interval of a recording, parked on the request's loop: no thread waits.
http::Task waitOut(http::RequestContext& ctx, std::chrono::nanoseconds wait, bool& stayed) {
  const std::int64_t end = http::steadyNs() + wait.count();
  stayed = !ctx.clientGone();
  for (std::int64_t now = http::steadyNs(); stayed && now < end; now = http::steadyNs()) {
    co_await http::delay(std::min(std::chrono::nanoseconds(end - now), std::chrono::nanoseconds(kClientCheck)));
    stayed = !ctx.clientGone();
  }
  co_return http::Error{};
}

http::Task busy(http::RequestContext& ctx) {
  ctx.set("Retry-After", http::kBusyRetryAfter);
  return http::httpError(http::kBusyStatus);
}

// Profiles run on the blocking pool: a dump or the start and end of a
// recording never holds the event loop, and when the pool is full the request
// is answered 503 instead. A recording's interval waits on the loop.
http::Task runHandler(http::RequestContext& ctx, ProfileHandler handler) {
  PoolPlace place;
  if (!place) co_return co_await busy(ctx);
  ProfileRequest request;
  if (!decodeTargetPath(ctx.target(), request.path)) {
    ctx.setStatus(500);
    ctx.set("Content-Type", "text/plain; charset=utf-8");
    ctx.body().assign("Internal Server Error");
    co_return http::Error{};
  }
  request.method = ctx.method();
  request.query = ctx.query();
  request.body = ctx.request().body;
  request.clientGone = [&ctx] { return ctx.clientGone(); };
  for (const http::RequestHeader& h : ctx.request().headers)
    request.headers.emplace_back(h.name, h.value);
  ProfileResponse response;
  auto profile = [&] { handler(request, response); };
  if (!co_await http::offload(profile)) co_return co_await busy(ctx);
  if (response.finish) {
    bool stayed = true;
    (void)co_await waitOut(ctx, response.wait, stayed);
    auto finish = [&] { std::exchange(response.finish, nullptr)(response, stayed); };
    if (!co_await http::offload(finish)) finish();
  }
  ctx.setStatus(response.status == 0 ? 200 : response.status);
  http::ResponseHeaders& headers = ctx.responseHeaders();
  for (const auto& [name, value] : response.headers) headers.add(name, value);
  if (!response.hasContentType()) {
    headers.add("Content-Type", response.stream ? "application/octet-stream" : sniffContentType(response.body));
  }
  headers.add("X-Content-Type-Options", "nosniff");
  ctx.body() = std::move(response.body);
  ctx.streamBody(std::move(response.stream));
  co_return http::Error{};
}

http::Task serve(http::RequestContext& ctx) {
  std::string_view path = ctx.path();
  if (!path.starts_with(kPprofPrefix)) return ctx.next();
  std::string_view rest = path.substr(kPprofPrefix.size());
  if (ProfileHandler handler = findHandler(rest)) return runHandler(ctx, handler);
  if (!rest.empty() && rest.back() == '/') {
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    redirect(ctx, trimmed);
    return http::Error{};
  }
  redirect(ctx, "/debug/pprof/");
  return http::Error{};
}

}  // namespace

http::RequestHandler profiling() {
  installRecorders();
  return serve;
}

}  // namespace stages
