// What a profile handler sees and answers: the request handed over by the
// profiling stage (path decoded, query raw) and the answer it fills in. The
// stage copies the answer onto the response; see pprof.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response.h"
#include "text/percent_decode.h"

namespace stages::pprof {

struct ProfileRequest {
  std::string_view method;
  std::string path;        // percent-decoded
  std::string_view query;  // raw, without "?"
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;
  // True once the client has gone away; empty: it never does.
  std::function<bool()> clientGone;
};

struct ProfileResponse {
  int status = 0;  // 0: the stage answers 200
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set instead of body by an answer too large to hold whole: it is produced
  // as the client takes it, on the request's loop (http/response.h).
  std::unique_ptr<http::BodyStream> stream;
  // Set by a handler whose answer comes after an interval (a recording): the
  // stage waits out wait on the request's loop, looking every kClientCheck
  // whether the client is still there, then runs finish on the blocking pool
  // (in place when the pool is full: it must always run, to end the
  // recording); stayed is false when the client left, and finish answers
  // failGone.
  std::chrono::nanoseconds wait{0};
  std::function<void(ProfileResponse&, bool stayed)> finish;

  void set(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  bool hasContentType() const;
  // A plain-text error answer.
  void fail(int code, std::string_view text);
};

using ProfileHandler = void (*)(const ProfileRequest&, ProfileResponse&);

// The first value of a query parameter, percent- and "+"-decoded; found=false when absent.
std::string queryValue(std::string_view query, std::string_view name, bool* found = nullptr);

// Paths and query parts are decoded by the shared helper.
using text::percentDecode;

}  // namespace stages::pprof
