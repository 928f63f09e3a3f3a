#include "stages/pprof/named.h"

#include <charconv>

#include "http/threads.h"

namespace stages::pprof {

long positiveInteger(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return 0;
  return value;
}

void serveUnavailable(ProfileResponse& response) {
  response.fail(501, "profiling is not available in this build");
}

void serveNamed(const NamedProfile& profile, const ProfileRequest& request,
                ProfileResponse& response) {
  bool hasSeconds = false;
  std::string secondsText = queryValue(request.query, "seconds", &hasSeconds);
  hasSeconds = hasSeconds && !secondsText.empty();
  long debug = 0;
  std::string debugText = queryValue(request.query, "debug");
  std::from_chars(debugText.data(), debugText.data() + debugText.size(), debug);
  if (hasSeconds) {
    if (debug != 0) return response.fail(400, "\"seconds\" cannot be combined with \"debug\"");
    if (!profile.subtractable) {
      return response.fail(400, "the " + std::string(profile.name) +
                                    " profile is a snapshot and takes no \"seconds\"");
    }
    long seconds = positiveInteger(secondsText);
    if (seconds == 0) return response.fail(400, "\"seconds\" must be a positive whole number");
    std::int64_t start = nowNanos();
    ProfileData before = profile.collect(request);
    http::sleepFor(std::chrono::seconds(seconds));
    ProfileData delta = subtractProfile(profile.collect(request), before);
    delta.timeNanos = start;
    delta.durationNanos = nowNanos() - start;
    response.set("Content-Type", "application/octet-stream");
    response.set("Content-Disposition",
                 "attachment; filename=\"" + std::string(profile.name) + "-delta\"");
    response.body = encodeProfile(delta);
    return;
  }
  if (debug != 0) {
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = profile.text != nullptr ? profile.text(request, static_cast<int>(debug))
                                            : renderText(profile.collect(request), profile.name);
    return;
  }
  response.set("Content-Type", "application/octet-stream");
  response.set("Content-Disposition", "attachment; filename=\"" + std::string(profile.name) + "\"");
  response.body = encodeProfile(profile.collect(request));
}

}  // namespace stages::pprof
