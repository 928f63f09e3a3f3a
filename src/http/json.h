// A small JSON writer: no blanks, no line breaks. Strings are escaped so that the
// output is safe inside HTML: <, > and & as \u003c, \u003e, \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 bytes replaced by \ufffd. Floats are written in
// the shortest form that reads back as the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // An object member's key; the value follows with one of the calls below.
  void key(std::string_view name);
  void string(std::string_view value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void number(double value);
  void boolean(bool value);
  void null();

 private:
  void separate();

  std::string& out_;
  bool needComma_ = false;
};

void appendJsonString(std::string& out, std::string_view value);
void appendJsonNumber(std::string& out, double value);

}  // namespace http
