// A strict JSON reader (RFC 8259) for the fuzz targets: validates a whole text
// and hands back the decoded strings it met, in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

// A recursive descent over s_ in which the methods share pos_ and move it forward. Call valid()
// once, before reading strings() or numbers(): nothing resets the position or the lists, and a
// failed parse leaves what it had gathered so far.
class JsonReader {
 public:
  // Keeps a view, so the text must outlive the reader and stay unchanged until valid() returns.
  explicit JsonReader(std::string_view text) : s_(text) {}

  // True when the text is exactly one JSON value.
  bool valid() {
    if (!value(0)) return false;
    // Anything after the value fails. No step skips blanks, so "1 " is refused too.
    return pos_ == s_.size();
  }
  // Object keys and string values share this list in text order: {"a":["b"]} gives a, then b.
  const std::vector<std::string>& strings() const { return strings_; }
  // Numbers stay as written, so a caller can compare integers without rounding.
  const std::vector<std::string>& numbers() const { return numbers_; }

 private:
  bool value(int depth) {
    // The depth limit bounds the recursion. The end check lets the code below, and number(), read
    // s_[pos_] directly.
    if (depth > 256 || pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      std::string out;
      if (!string(out)) return false;
      strings_.push_back(std::move(out));
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return literal("true") || literal("false") || literal("null");
  }
  bool literal(std::string_view word) {
    // pos_ moves on a full match alone, which is what lets value() try one word after another.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool object(int depth) {
    ++pos_;
    // The empty object is settled before the loop. Inside it a comma must be followed by a key, so
    // {"a":1,} fails.
    if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      std::string key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key)) return false;
      strings_.push_back(std::move(key));
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      if (!value(depth + 1)) return false;
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }
  bool array(int depth) {
    ++pos_;
    if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      // After a comma this meets the "]" of "[1,]", which starts no value, so a trailing comma
      // fails.
      if (!value(depth + 1)) return false;
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }
  bool digits() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool number() {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: "01" is read as 0, and the caller then trips over the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      // A point needs a digit after it, so "1." fails; the exponent below has the same rule.
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    numbers_.emplace_back(s_.substr(start, pos_ - start));
    return true;
  }
  // Splits the code point into groups of six bits, lowest last. U+00E9 gives 0xC0 | 3 and 0x80 |
  // 0x29, the bytes C3 A9.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool hex4(std::uint32_t& v) {
    // Checked up front, so the loop can read its four digits without looking for the end.
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Raw bytes must be valid UTF-8 and no control characters.
  bool string(std::string& out) {
    // Steps over the opening quote, which both callers have already seen.
    ++pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              std::uint32_t lo;
              if (s_.substr(pos_, 2) != "\\u") return false;
              pos_ += 2;
              if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return false;
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (len == 0 || pos_ + len > s_.size()) return false;
      std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t i = 1; i < len; ++i) {
        unsigned char d = static_cast<unsigned char>(s_[pos_ + i]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
      }
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms and surrogates: E0 80 AF decodes to 0x2F, below the 0x800 that
      // three bytes must reach.
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string> strings_;
  std::vector<std::string> numbers_;
};

}  // namespace fuzzing
