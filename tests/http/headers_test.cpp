/*
 * Checks that response headers keep one canonical spelling per name, merge or replace values by
 * fixed rules, and come out the same however they were set. The early tests drive a bare
 * ResponseHeaders list through set, add, append, remove and clear, including the reuse of slots
 * after a clear. The last test runs a PreparedHeaders set and a field-by-field loop side by side
 * on two request contexts, then compares both the lists and the bytes writeResponse produces from
 * them.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/app.h"
#include "http/response_writer.h"

namespace {

// A letter is upper case at the start or right after a hyphen, and lower case anywhere else, so
// "ETag" loses its inner capital. An underscore does not start a new word: "x_y" gives "X_y".
TEST(CanonicalName, UpperAfterHyphenLowerElsewhere) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"x-request-id", "X-Request-Id"}, {"X-REQUEST-ID", "X-Request-Id"}, {"content-type", "Content-Type"},
               {"x-dns-prefetch-control", "X-Dns-Prefetch-Control"}, {"-a", "-A"}, {"a--b", "A--B"},
               {"ETag", "Etag"}, {"x_y", "X_y"}};
  for (const Case& c : cases) EXPECT_EQ(http::canonicalName(c.in), c.out) << c.in;
}

// Each value is added only if the list does not already hold it, counting values added by the same
// call: "a", "b", "a" onto an absent header gives "a, b".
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
    // A braced list has its length fixed where it is written, so each number of values needs its
    // own call.
    if (c.values.size() == 1) h.append("Vary", {c.values[0]});
    if (c.values.size() == 2) h.append("Vary", {c.values[0], c.values[1]});
    if (c.values.size() == 3) h.append("Vary", {c.values[0], c.values[1], c.values[2]});
    EXPECT_EQ(h.get("Vary"), c.after) << (c.before ? c.before : "(absent)");
    EXPECT_EQ(h.size(), 1u);
  }
}

// Asks has() because get() returns an empty string for an absent header too and could not tell it
// from an empty one.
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
  // The list is now A, B, A, C. The set writes "5" into the first A and drops the second, leaving
  // A, B, C.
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
  // 50 characters fit in the buffer that held 100, so an unchanged data pointer shows that clear()
  // kept the string for reuse.
  h.set("X-Long-Header-Name-To-Force-Heap", std::string(50, 'w'));
  EXPECT_EQ(h[0].value.data(), storage);
}

// A slot that held the name in another spelling keeps the canonical one; a slot
// that held another name of the same length takes the new one.
TEST(ResponseHeaders, ReusedSlotKeepsTheCanonicalName) {
  http::ResponseHeaders h;
  h.set("X-Request-ID", "a");
  h.clear();
  h.set("x-request-id", "b");
  EXPECT_EQ(h[0].name, "X-Request-Id");
  h.clear();
  // Both names are 12 characters long, so comparing lengths alone would wrongly leave
  // "X-Request-Id" in the slot.
  h.set("Content-Type", "c");
  EXPECT_EQ(h[0].name, "Content-Type");
  EXPECT_EQ(h.get("X-Request-Id"), "");
  EXPECT_EQ(h.get("content-type"), "c");
}

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
using Steps = std::function<void(http::ResponseHeaders&)>;

// What the client would read: the list as name/value lines and as written.
std::string wire(const http::RequestContext& ctx) {
  // The two responses are written at different moments and their dates may differ, so the text is
  // cut at the end of the Date line. Any header written before Date would go uncompared.
  std::string out;
  http::writeResponse(ctx, {}, out);
  return out.substr(out.find("\r\n", out.find("Date:")));  // without the status line and date
}

std::vector<std::pair<std::string, std::string>> lines(const http::ResponseHeaders& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const http::Header& line : h) out.emplace_back(line.name, line.value);
  return out;
}

// The prepared set must leave the list as setting each field in turn does,
// over two requests on the same reused list, whatever comes before and after.
TEST(PreparedHeaders, ActsAsSettingEachFieldInTurn) {
  const Fields security = {{"X-XSS-Protection", "0"},
                           {"x-frame-options", "SAMEORIGIN"},
                           {"Referrer-Policy", "no-referrer"}};
  // "x-a" repeats "X-A" in another case, so the later value wins in the earlier position. With X-B
  // already set to "0", the result is X-B: 3, then X-A: 2.
  const Fields twice = {{"X-A", "1"}, {"x-a", "2"}, {"X-B", "3"}};
  struct Case {
    const char* name;
    const Fields* fields;
    Steps before;
    Steps after;
  } cases[] = {
      {"OnAnEmptyList", &security, [](auto&) {}, [](auto&) {}},
      {"AfterAnotherHeader", &security, [](auto& h) { h.set("X-Request-Id", "r"); }, [](auto&) {}},
      {"ReplacingAnEarlierValue", &security,
       [](auto& h) {
         h.set("X-Request-Id", "r");
         // Two lines of one name must shrink to one, in the place of the first. The prepared set
         // therefore cannot simply go at the end of the list.
         h.add("X-FRAME-OPTIONS", "DENY");
         h.add("X-Frame-Options", "ALLOW");
       },
       [](auto&) {}},
      {"ThenReplacedLater", &security, [](auto&) {},
       [](auto& h) { h.set("X-Frame-Options", "DENY"); }},
      {"ThenExtendedLater", &security, [](auto&) {},
       [](auto& h) { h.append("Referrer-Policy", {"origin"}); }},
      {"ThenRemovedLater", &security, [](auto&) {}, [](auto& h) { h.remove("x-xss-protection"); }},
      {"ThenAddedAgain", &security, [](auto&) {}, [](auto& h) { h.add("X-Xss-Protection", "1"); }},
      {"WithANameTwice", &twice, [](auto& h) { h.set("X-B", "0"); }, [](auto&) {}},
  };
  for (const Case& c : cases) {
    http::App app;
    // Built once and applied in both rounds, so applying it must not use it up.
    const http::PreparedHeaders prepared(*c.fields);
    http::RequestContext viaPrepared(app);
    http::RequestContext oneByOne(app);
    // The second round reuses slots that held the fields, moved by one line.
    for (int round = 0; round < 2; ++round) {
      for (http::RequestContext* ctx : {&viaPrepared, &oneByOne}) {
        ctx->reset();
        // On the otherwise empty list, X-Xss-Protection moves from slot 0 to slot 1, which last
        // held X-Frame-Options.
        if (round == 1) ctx->set("X-Round", "2");
        c.before(ctx->responseHeaders());
      }
      viaPrepared.responseHeaders().set(prepared);
      for (const auto& [name, value] : *c.fields) oneByOne.set(name, value);
      // Later edits must find the prepared fields like any others, and must also show in the
      // written response.
      c.after(viaPrepared.responseHeaders());
      c.after(oneByOne.responseHeaders());
      EXPECT_EQ(lines(viaPrepared.responseHeaders()), lines(oneByOne.responseHeaders()))
          << c.name << " " << round;
      // Compared as well as the list, since the written bytes could be wrong while the list is
      // right.
      EXPECT_EQ(wire(viaPrepared), wire(oneByOne)) << c.name << " " << round;
    }
  }
}

}  // namespace
