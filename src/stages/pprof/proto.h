// A profile as the handlers collect it, and its two outward forms: gzipped
// profile.proto (our own small encoder: sample types, samples, locations with
// resolved functions, mappings of /proc/self/maps, the string table with ""
// first) and a readable text form. Names are resolved in-process, so clients
// need no binary to show them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace stages::pprof {

struct ProfileSample {
  std::vector<std::uintptr_t> stack;  // leaf first
  std::vector<std::int64_t> values;   // one per sample type
  std::vector<std::pair<std::string, std::string>> labels;
};

struct ProfileData {
  std::vector<std::pair<std::string, std::string>> sampleTypes;  // (type, unit)
  std::vector<ProfileSample> samples;
  std::string periodType;
  std::string periodUnit;
  std::int64_t period = 0;
  std::int64_t timeNanos = 0;
  std::int64_t durationNanos = 0;
  std::string defaultSampleType;
  // True when stack[0] is an exact instruction address (a CPU sample) rather
  // than a return address like every other frame.
  bool leafIsExact = false;
};

// gzip-compressed profile.proto.
std::string encodeProfile(const ProfileData& profile);

// The readable form: "<name> profile: total <n>", then per sample its values,
// "@" and its addresses, and one "#\t0x<addr>\t<function>+0x<offset>\t<file>:<line>" line per
// frame.
std::string renderText(const ProfileData& profile, std::string_view name);

// later minus earlier, matched by stack and labels; zero samples are dropped.
ProfileData subtractProfile(const ProfileData& later, const ProfileData& earlier);

// The code address a frame stands for (return addresses point after the call).
inline std::uintptr_t lookupAddress(const ProfileData& profile, std::size_t frame,
                                    std::uintptr_t pc) {
  return frame == 0 && profile.leafIsExact ? pc : pc - 1;
}

std::int64_t nowNanos();

}  // namespace stages::pprof
