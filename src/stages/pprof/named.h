// The common answer of the six named profiles: "debug" (0 or absent: the
// binary profile as a download named after it; otherwise text) and "seconds"
// (the difference over that interval, for profiles that can be subtracted;
// refused with "debug" or on a snapshot-only profile).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "stages/pprof/handler.h"
#include "stages/pprof/proto.h"

namespace stages::pprof {

struct NamedProfile {
  std::string_view name;
  bool subtractable = false;
  std::function<ProfileData(const ProfileRequest&)> collect;
  // Optional own text form for a debug level; empty: renderText.
  std::function<std::string(const ProfileRequest&, int debug)> text;
  // Optional: called once the parameters are accepted, before anything is
  // collected; false when it has answered the request itself (a refusal).
  std::function<bool(ProfileResponse&)> admit;
};

void serveNamed(const NamedProfile& profile, const ProfileRequest& request,
                ProfileResponse& response);

// The answer of every profile that this build cannot take.
void serveUnavailable(ProfileResponse& response);

// A positive decimal integer, else 0.
long positiveInteger(const std::string& text);

// The longest recording a request may ask for ("seconds" of /profile, /trace
// and the named profiles); beyond it the request is refused with a 400.
inline constexpr long kMaxProfileSeconds = 3600;
// "seconds", read one way by every recording: a decimal number (digits, an
// optional fraction, an optional exponent; no sign, blank, hexadecimal,
// infinity or NaN), else nullopt.
std::optional<double> secondsValue(const std::string& text);
// Whole seconds: digits alone, from 1 to kMaxProfileSeconds; else 0.
long wholeSeconds(const std::string& text);
// Whether "seconds" is a number above kMaxProfileSeconds (a 400 everywhere).
bool exceedsMaxSeconds(const std::string& text);

// "debug": the text form for any value but absent, empty or 0, at the level
// given (1 for a value that is no number); 0 for the binary form.
int debugLevel(const std::string& text);
void failTooLong(ProfileResponse& response);

// Recordings hold their worker: they run under a blocking slot of the thread
// budget, and without one are answered 503 with Retry-After.
void failBusy(ProfileResponse& response);

// How often a recording's interval looks whether its client is still there
// (handler.h, ProfileResponse::wait). A recording whose client is gone ends
// at once and is answered failGone (the log shows it; nobody reads the answer).
inline constexpr std::chrono::milliseconds kClientCheck{100};
bool clientGone(const ProfileRequest& request);
void failGone(ProfileResponse& response);

}  // namespace stages::pprof
