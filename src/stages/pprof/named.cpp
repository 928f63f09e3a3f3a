/*
 * Parses the parameters of profile requests and answers named profiles from them. Parameters are
 * checked first, then admit may refuse, and only then is anything collected. Without "seconds" the
 * answer is complete on return. With it, a baseline is taken and finish is left for the stage to
 * run after the interval, where a second collection minus the baseline becomes the answer.
 */
#include "stages/pprof/named.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "http/status.h"
#include "http/thread_budget.h"
#include "http/threads.h"

namespace stages::pprof {

// The whole text must be consumed, so "12x", "+5" and an overflowing number all give 0.
long positiveInteger(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return 0;
  return value;
}

std::optional<double> secondsValue(const std::string& text) {
  std::size_t at = 0;
  auto digits = [&] {
    std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - from;
  };
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = digits();
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, "." does not.
  if (whole + fraction == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The text is plain decimal now, so strtod reads it whole (an overflow is HUGE_VAL).
  return std::strtod(text.c_str(), nullptr);
}

// Nine digits at most keep strtol within even a 32-bit long. Above the limit the result is 0, the
// same as for malformed text, so callers check exceedsMaxSeconds first to tell the two apart.
long wholeSeconds(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  return value <= kMaxProfileSeconds ? value : 0;
}

bool exceedsMaxSeconds(const std::string& text) {
  std::optional<double> value = secondsValue(text);
  // "1e4" is 10000 and counts as too long, while "2.5" passes here and is refused later by
  // wholeSeconds.
  return value && *value > kMaxProfileSeconds;
}

int debugLevel(const std::string& text) {
  if (text.empty()) return 0;
  int level = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  // "2" gives 2, while "true" or an overflowing number falls through to 1.
  if (ec == std::errc() && end == text.data() + text.size()) return level;
  return 1;
}

void failTooLong(ProfileResponse& response) {
  response.fail(400, "\"seconds\" must be at most " + std::to_string(kMaxProfileSeconds));
}

void failBusy(ProfileResponse& response) {
  response.fail(http::kBusyStatus, http::statusText(http::kBusyStatus));
  // Has to follow fail, which clears the headers.
  response.set("Retry-After", std::string(http::kBusyRetryAfter));
}

bool clientGone(const ProfileRequest& request) {
  return request.clientGone && request.clientGone();
}

void failGone(ProfileResponse& response) {
  response.fail(499, "the client went away before the recording ended");
}

void serveUnavailable(ProfileResponse& response) {
  response.fail(501, "profiling is not available in this build");
}

void serveNamed(const NamedProfile& profile, const ProfileRequest& request,
                ProfileResponse& response) {
  bool hasSeconds = false;
  std::string secondsText = queryValue(request.query, "seconds", &hasSeconds);
  // An empty "seconds=" counts as absent and gets the plain snapshot.
  hasSeconds = hasSeconds && !secondsText.empty();
  int debug = debugLevel(queryValue(request.query, "debug"));
  if (hasSeconds) {
    if (debug != 0) return response.fail(400, "\"seconds\" cannot be combined with \"debug\"");
    if (!profile.subtractable) {
      return response.fail(400, "the " + std::string(profile.name) +
                                    " profile is a snapshot and takes no \"seconds\"");
    }
    if (exceedsMaxSeconds(secondsText)) return failTooLong(response);
    long seconds = wholeSeconds(secondsText);
    if (seconds == 0) return response.fail(400, "\"seconds\" must be a positive whole number");
    if (profile.admit && !profile.admit(response)) return;
    // Taken before the baseline, so the reported duration includes the time spent collecting.
    std::int64_t start = nowNanos();
    // Shared because std::function needs a copyable closure; copies of it then share one baseline.
    auto before = std::make_shared<ProfileData>(profile.collect(request));
    response.wait = std::chrono::seconds(seconds);
    // The request outlives the wait (the stage keeps it); the profile is a temporary of the caller.
    response.finish = [profile, &request, before, start](ProfileResponse& response, bool stayed) {
      // Returns before the second collection, whose result nobody would read.
      if (!stayed) return failGone(response);
      ProfileData delta = subtractProfile(profile.collect(request), *before);
      delta.timeNanos = start;
      delta.durationNanos = nowNanos() - start;
      response.set("Content-Type", "application/octet-stream");
      response.set("Content-Disposition", "attachment; filename=\"" + std::string(profile.name) + "-delta\"");
      response.body = encodeProfile(delta);
    };
    return;
  }
  if (profile.admit && !profile.admit(response)) return;
  if (debug != 0) {
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = profile.text ? profile.text(request, debug)
                                            : renderText(profile.collect(request), profile.name);
    return;
  }
  response.set("Content-Type", "application/octet-stream");
  response.set("Content-Disposition", "attachment; filename=\"" + std::string(profile.name) + "\"");
  response.body = encodeProfile(profile.collect(request));
}

}  // namespace stages::pprof
