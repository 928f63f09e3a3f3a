/*
 * Checks how header names get one spelling and how a response header list changes as values are
 * set, added, appended, removed and cleared. Table tests take their rows one by one, with a fresh
 * list for each append row. The other list tests depend on the order of their calls.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

namespace {

// Only a hyphen starts a new word: x_y becomes X_y, and ETag loses its inner capital.
TEST(CanonicalName, UpperAfterHyphenLowerElsewhere) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"x-request-id", "X-Request-Id"}, {"X-REQUEST-ID", "X-Request-Id"}, {"content-type", "Content-Type"},
               {"x-dns-prefetch-control", "X-Dns-Prefetch-Control"}, {"-a", "-A"}, {"a--b", "A--B"},
               {"ETag", "Etag"}, {"x_y", "X_y"}};
  for (const Case& c : cases) EXPECT_EQ(http::canonicalName(c.in), c.out) << c.in;
}

TEST(ResponseHeaders, AppendFollowsTheListRule) {
  struct Case {
    const char* before;  // nullptr: header absent
    std::vector<std::string_view> values;
    const char* after;
  } cases[] = {
      {nullptr, {"1"}, "1"},
      {"1", {"1"}, "1"},
      {"1", {"2"}, "1, 2"},
      {"Origin", {"Origin", "Accept-Encoding"}, "Origin, Accept-Encoding"},
      {nullptr, {"a", "b", "a"}, "a, b"},
      {"a, b", {"a"}, "a, b"},
      {"a, b", {"b"}, "a, b"},
      {"a, b, c", {"b"}, "a, b, c"},
      {"a,b", {"b"}, "a,b, b"},  // only ", " separated items count
      {"ab", {"b"}, "ab, b"},
  };
  for (const Case& c : cases) {
    http::ResponseHeaders h;
    if (c.before) h.set("Vary", c.before);
    // A braced list has its length fixed in the source, so each count needs its own call; a row
    // with four values would append nothing.
    if (c.values.size() == 1) h.append("Vary", {c.values[0]});
    if (c.values.size() == 2) h.append("Vary", {c.values[0], c.values[1]});
    if (c.values.size() == 3) h.append("Vary", {c.values[0], c.values[1], c.values[2]});
    EXPECT_EQ(h.get("Vary"), c.after) << (c.before ? c.before : "(absent)");
    EXPECT_EQ(h.size(), 1u);
  }
}

TEST(ResponseHeaders, AppendNothingLeavesTheHeaderAbsent) {
  http::ResponseHeaders h;
  h.append("Vary", {});
  EXPECT_FALSE(h.has("Vary"));
}

TEST(ResponseHeaders, SetReplacesEveryValueAndKeepsFirstPosition) {
  http::ResponseHeaders h;
  h.set("a", "1");
  h.add("B", "2");
  h.add("A", "3");
  h.add("c", "4");
  // The list now holds A 1, B 2, A 3, C 4; set overwrites the first A and drops the other.
  h.set("A", "5");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].name, "A");
  EXPECT_EQ(h[0].value, "5");
  EXPECT_EQ(h[1].name, "B");
  EXPECT_EQ(h[2].name, "C");
  h.remove("b");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.get("c"), "4");
}

TEST(ResponseHeaders, ClearedListReusesItsSlots) {
  http::ResponseHeaders h;
  h.set("X-Long-Header-Name-To-Force-Heap", std::string(100, 'v'));
  const char* storage = h[0].value.data();
  h.clear();
  h.set("X-Long-Header-Name-To-Force-Heap", std::string(50, 'w'));
  // An equal address shows that clear kept the value's buffer, where 50 characters fit in the room
  // made for 100.
  EXPECT_EQ(h[0].value.data(), storage);
}

}  // namespace
