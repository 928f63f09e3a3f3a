/*
 * Checks the pprof stage's pure helpers by direct calls, with no server: reading a query
 * parameter, percent-decoding, subtracting one profile from another and encoding a profile. The
 * inputs are small literals, and the sample helper builds the stacks and values for the last two.
 * Nothing is shared between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "stages/pprof/handler.h"
#include "stages/pprof/proto.h"

namespace {

using namespace stages::pprof;

// found tells a parameter that is absent from one that is present but empty; value is the empty
// string in both cases.
struct QueryCase {
  const char* query;
  const char* name;
  bool found;
  const char* value;
};

TEST(PprofQuery, FirstValueDecoded) {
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
    bool found = false;
    // queryValue sets found before the next line reads it.
    EXPECT_EQ(queryValue(c.query, c.name, &found), c.value) << c.query;
    EXPECT_EQ(found, c.found) << c.query;
  }
}

TEST(PprofQuery, PercentDecodeRejectsMalformedEscapes) {
  std::string out;
  EXPECT_TRUE(percentDecode("/a%20b%2f", out));
  EXPECT_EQ(out, "/a b/");
  // Covers an escape cut short after no digit and after one, and digits that are not hexadecimal,
  // also in the middle of a text.
  for (const char* bad : {"%", "%2", "%zz", "/x%g1"}) EXPECT_FALSE(percentDecode(bad, out)) << bad;
}

ProfileSample sample(std::vector<std::uintptr_t> stack, std::vector<std::int64_t> values) {
  return ProfileSample{std::move(stack), std::move(values), {}};
}

TEST(PprofDelta, SubtractsMatchingStacksAndDropsZeroes) {
  // Stack {1, 2} grows from 3 objects and 300 bytes to 5 and 500, leaving 2 and 200. Stack {4} is
  // unchanged and drops out, and {9} is new and keeps its full values. Samples of the later
  // profile come first, in their order, then those found only in the earlier one.
  ProfileData earlier;
  earlier.sampleTypes = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}};
  earlier.samples = {sample({1, 2}, {3, 300}), sample({4}, {1, 10}), sample({7}, {2, 20})};
  ProfileData later = earlier;
  later.samples = {sample({1, 2}, {5, 500}), sample({4}, {1, 10}), sample({9}, {1, 64})};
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
  p.samples = {sample({reinterpret_cast<std::uintptr_t>(&subtractProfile) + 1}, {1})};
  std::string out = encodeProfile(p);
  // A gzip stream has a 10-byte header and an 8-byte trailer, so 18 bytes is the least it can be.
  ASSERT_GE(out.size(), 18u);
  // The first two bytes mark gzip, and 08 names deflate as the method.
  EXPECT_EQ(out.substr(0, 3), std::string("\x1F\x8B\x08"));
}

}  // namespace
