/*
 * Checks the JSON output helpers for strings, numbers and nested values by comparing exact text.
 * Each helper appends to a string the caller owns, so every case starts with an empty one.
 */
#include "http/json.h"

#include <gtest/gtest.h>

namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  http::appendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesAsSpecified) {
  struct Case {
    // Not a C string, because one case holds a zero byte, which would end it early.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", "\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xc3", "\"a\\ufffd\""},                 // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},       // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // beyond U+10FFFF
  };
  // Invalid UTF-8 gives one replacement per bad byte, not per sequence: the three surrogate bytes
  // give three.
  for (const Case& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

// Exponents appear only for very small or large values: 0.000001 and 1e20 are written out, 1e-7
// and 1e21 are not.
TEST(JsonNumber, ShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0, "0"},      {12, "12"},         {0.5, "0.5"},       {1e-7, "1e-7"},     {1e21, "1e+21"},
               {1e20, "100000000000000000000"}, {0.000001, "0.000001"}, {-2.25, "-2.25"}, {123.456, "123.456"},
               {1.5e300, "1.5e+300"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const Case& c : cases) {
    std::string out;
    http::appendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, NoBlanksAndCommasInPlace) {
  std::string out;
  http::JsonWriter w(out);
  w.beginObject();
  w.key("a");
  w.integer(-1);
  w.key("b");
  w.beginArray();
  w.boolean(true);
  w.null();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("c");
  // The largest 64-bit unsigned value, which a signed integer cannot hold and a double would
  // round.
  w.unsignedInteger(18446744073709551615ull);
  w.endObject();
  EXPECT_EQ(out, "{\"a\":-1,\"b\":[true,null,{},[]],\"c\":18446744073709551615}");
}

}  // namespace
