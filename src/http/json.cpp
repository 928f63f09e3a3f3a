/*
 * Turns values and nested containers into JSON text appended to the caller's string. Each writer
 * call that adds a key or value first lets separate() settle the comma, then appends its own text;
 * keys and strings share one escaper. A single flag is all the nesting state there is, so balanced
 * begin and end calls, and a key before each object member, are up to the caller.
 */
#include "http/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "http/hex.h"

namespace http {
namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u', hexDigit(code >> 12), hexDigit(code >> 8), hexDigit(code >> 4), hexDigit(code)};
  out.append(buf, 6);
}

// Length of the valid UTF-8 sequence at s[0], or 0 when it is invalid.
std::size_t utf8Length(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The raised lower bound refuses overlong forms: E0 80 80 would spell U+0000 in three bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads of s[1] and beyond, as the input may end inside a sequence.
  if (n < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value) {
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(value.data());
  std::size_t n = value.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the run of bytes that need no escape in one piece.
    std::size_t start = i;
    while (i < n && s[i] >= 0x20 && s[i] < 0x80 && s[i] != '"' && s[i] != '\\' && s[i] != '<' &&
           s[i] != '>' && s[i] != '&') {
      ++i;
    }
    out.append(value.data() + start, i - start);
    if (i == n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: appendUnicodeEscape(out, c); break;
      }
      ++i;
      continue;
    }
    std::size_t len = utf8Length(s + i, n - i);
    if (len == 0) {
      // Only one byte is skipped, so a valid character right after a broken lead byte survives; a
      // cut-off E2 82 at the end gives two replacements.
      out.append("\\ufffd");
      ++i;
    } else if (len == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append(value.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no form for these; callers never publish them.
    out.append("null");
    return;
  }
  char buf[64];
  double mag = std::fabs(value);
  std::to_chars_result r;
  if (value == 0 || (mag >= 1e-6 && mag < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // Shortest scientific from to_chars is e.g. "1e-07"; drop the exponent's leading zeros.
    char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
    if (e != nullptr) {
      // Steps over the 'e' and the sign, which to_chars always writes. For 1.5e-07, first stops at
      // the 7, which moves down one place and leaves 1.5e-7; the loop keeps at least one digit.
      char* digits = e + 2;
      char* first = digits;
      while (first + 1 < r.ptr && *first == '0') ++first;
      std::memmove(digits, first, static_cast<std::size_t>(r.ptr - first));
      r.ptr -= first - digits;
    }
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  out.append(buf, r.ptr);
}

// After key() the flag is off, so the value follows the colon directly; that value turns it on
// again, and the next key gets its comma.
void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

void JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_.push_back('}');
  // The closed container is itself a finished value of its parent, so what follows needs a comma,
  // even if the container was empty.
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters; to_chars adds no terminator,
  // hence the append by range.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double value) {
  separate();
  appendJsonNumber(out_, value);
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  separate();
  out_.append("null");
}

}  // namespace http
