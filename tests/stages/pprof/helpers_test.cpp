/*
 * Checks the pprof stage's helper functions directly, with no server or recording. Query text goes
 * through queryValue, which finds and decodes a parameter; secondsValue, wholeSeconds,
 * exceedsMaxSeconds and debugLevel then read the decoded text, so their tables hold decoded values
 * and not raw queries. The remaining tests build small profiles by hand, subtract one from another
 * and encode one. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "stages/pprof/handler.h"
#include "stages/pprof/named.h"
#include "stages/pprof/proto.h"

namespace {

using namespace stages::pprof;

// found tells a missing parameter from an empty one: both give "" as the value, but "seconds"
// without "=" counts as present.
struct QueryCase {
  const char* query;
  const char* name;
  bool found;
  const char* value;
};

TEST(PprofQuery, FirstValueDecoded) {
  // Names are decoded before they are compared, so "sec%6Fnds" matches "seconds". Both "&" and ";"
  // separate pairs.
  const QueryCase cases[] = {
      {"", "seconds", false, ""},
      {"seconds=5", "seconds", true, "5"},
      {"debug=1&seconds=2&seconds=3", "seconds", true, "2"},
      {"seconds", "seconds", true, ""},
      {"sec%6Fnds=7", "seconds", true, "7"},
      {"seconds=1%2E5", "seconds", true, "1.5"},
      {"a=b+c", "a", true, "b c"},
      {"seconds=%zz&seconds=4", "seconds", true, "4"},  // a malformed pair is skipped
      {"secondsx=1", "seconds", false, ""},
      {"x=1;seconds=9", "seconds", true, "9"},
  };
  for (const QueryCase& c : cases) {
    // Reset for each row, so an expected true proves that this very call set it.
    bool found = false;
    EXPECT_EQ(queryValue(c.query, c.name, &found), c.value) << c.query;
    EXPECT_EQ(found, c.found) << c.query;
  }
}

TEST(PprofQuery, PercentDecodeRejectsMalformedEscapes) {
  std::string out;
  EXPECT_TRUE(percentDecode("/a%20b%2f", out));
  EXPECT_EQ(out, "/a b/");
  for (const char* bad : {"%", "%2", "%zz", "/x%g1"}) EXPECT_FALSE(percentDecode(bad, out)) << bad;
}

// One reading of "seconds" for every recording: a trace takes the number (1
// when there is none or it is not positive), /profile and the named profiles
// whole seconds (/profile 30 when there are none, the named ones refuse), and
// all refuse a number above the maximum.
TEST(PprofSeconds, AreReadOneWayEverywhere) {
  // whole is 0 for whatever is not plain digits within the limit, so "2." and "1e2" are numbers
  // yet not whole seconds. Both "3601" and "abc" give 0 there; only tooLong tells them apart. 3600
  // itself is still accepted.
  struct Case {
    const char* text;  // as decoded from the query
    std::optional<double> number;
    long whole;
    bool tooLong;
  } cases[] = {
      {"", std::nullopt, 0, false},
      {"2", 2, 2, false},
      {"0", 0, 0, false},
      {"0.25", 0.25, 0, false},
      {".5", 0.5, 0, false},
      {"2.", 2, 0, false},
      {"1e2", 100, 0, false},
      {"1E-1", 0.1, 0, false},
      {"3600", 3600, 3600, false},
      {"3600.5", 3600.5, 0, true},
      {"3601", 3601, 0, true},
      {"1e9", 1e9, 0, true},
      {"99999999999999999999", 1e20, 0, true},
      {"0x2", std::nullopt, 0, false},
      {" 2", std::nullopt, 0, false},  // "%202" or "+2" in the query
      {"2 ", std::nullopt, 0, false},
      {"-1", std::nullopt, 0, false},
      {"+1", std::nullopt, 0, false},
      {"nan", std::nullopt, 0, false},
      {"inf", std::nullopt, 0, false},
      {"infinity", std::nullopt, 0, false},
      {"1e", std::nullopt, 0, false},
      {".", std::nullopt, 0, false},
      {"1.2.3", std::nullopt, 0, false},
      {"abc", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    std::optional<double> number = secondsValue(c.text);
    // Has to be an ASSERT: it stops before c.number is dereferenced while empty.
    ASSERT_EQ(number.has_value(), c.number.has_value()) << '"' << c.text << '"';
    if (number) {
      EXPECT_DOUBLE_EQ(*number, *c.number) << c.text;
    }
    EXPECT_EQ(wholeSeconds(c.text), c.whole) << '"' << c.text << '"';
    EXPECT_EQ(exceedsMaxSeconds(c.text), c.tooLong) << '"' << c.text << '"';
  }
}

TEST(PprofDebug, AnyValueButAbsentOrZeroIsTheTextForm) {
  // Text that does not start with a number counts as 1, so "true" selects the text form, while
  // "00" is still zero. A negative level is kept as it is.
  struct Case {
    const char* text;
    int level;  // 0: the binary form
  } cases[] = {
      {"", 0}, {"0", 0}, {"00", 0}, {"1", 1}, {"2", 2}, {"abc", 1}, {"true", 1}, {"1x", 1}, {"-1", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(debugLevel(c.text), c.level) << '"' << c.text << '"';
}

// Values stand in the order of the profile's sampleTypes, so {3, 300} below means 3 objects and
// 300 bytes.
ProfileSample sample(std::vector<std::uintptr_t> stack, std::vector<std::int64_t> values) {
  return ProfileSample{std::move(stack), std::move(values), {}};
}

TEST(PprofDelta, SubtractsMatchingStacksAndDropsZeroes) {
  ProfileData earlier;
  earlier.sampleTypes = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}};
  earlier.samples = {sample({1, 2}, {3, 300}), sample({4}, {1, 10}), sample({7}, {2, 20})};
  ProfileData later = earlier;
  later.samples = {sample({1, 2}, {5, 500}), sample({4}, {1, 10}), sample({9}, {1, 64})};
  // The later profile comes first. Stack {1, 2} gives 5 - 3 = 2 and 500 - 300 = 200, and the
  // unchanged {4} is dropped. Results follow the later profile's order, then come the stacks found
  // only in the earlier one.
  ProfileData delta = subtractProfile(later, earlier);
  EXPECT_EQ(delta.sampleTypes, later.sampleTypes);
  ASSERT_EQ(delta.samples.size(), 3u);
  EXPECT_EQ(delta.samples[0].stack, (std::vector<std::uintptr_t>{1, 2}));
  EXPECT_EQ(delta.samples[0].values, (std::vector<std::int64_t>{2, 200}));
  EXPECT_EQ(delta.samples[1].stack, (std::vector<std::uintptr_t>{9}));
  EXPECT_EQ(delta.samples[1].values, (std::vector<std::int64_t>{1, 64}));
  // Gone since: negative, as live memory can shrink.
  EXPECT_EQ(delta.samples[2].stack, (std::vector<std::uintptr_t>{7}));
  EXPECT_EQ(delta.samples[2].values, (std::vector<std::int64_t>{-2, -20}));
}

TEST(PprofProto, EncodesAGzipStream) {
  ProfileData p;
  p.sampleTypes = {{"samples", "count"}};
  // One byte past the function's start is still inside it, much as a return address would be.
  p.samples = {sample({reinterpret_cast<std::uintptr_t>(&subtractProfile) + 1}, {1})};
  std::string out = encodeProfile(p);
  // A gzip header of 10 bytes and a trailer of 8 make 18 the least a whole stream can have.
  ASSERT_GE(out.size(), 18u);
  EXPECT_EQ(out.substr(0, 3), std::string("\x1F\x8B\x08"));
}

}  // namespace
