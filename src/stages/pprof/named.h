// The common answer of the six named profiles: "debug" (0 or absent: the
// binary profile as a download named after it; otherwise text) and "seconds"
// (the difference over that interval, for profiles that can be subtracted;
// refused with "debug" or on a snapshot-only profile).
#pragma once

#include <string>

#include "stages/pprof/handler.h"
#include "stages/pprof/proto.h"

namespace stages::pprof {

struct NamedProfile {
  std::string_view name;
  bool subtractable = false;
  ProfileData (*collect)(const ProfileRequest&) = nullptr;
  // Optional own text form for a debug level; nullptr: renderText.
  std::string (*text)(const ProfileRequest&, int debug) = nullptr;
};

void serveNamed(const NamedProfile& profile, const ProfileRequest& request,
                ProfileResponse& response);

// The answer of every profile that this build cannot take.
void serveUnavailable(ProfileResponse& response);

// A positive decimal integer, else 0.
long positiveInteger(const std::string& text);

}  // namespace stages::pprof
