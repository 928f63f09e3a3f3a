// The JSON writer: documents built from the input (nested objects and arrays,
// strings, integers, doubles, truth values, null) must always be valid JSON;
// every string must read back as the input bytes with each invalid UTF-8 byte
// replaced by U+FFFD; the output must hold no raw <, >, &, control byte, U+2028
// or U+2029; every finite double must read back as the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/json.h"
#include "json_check.h"

namespace {

// The reference replacement: walk the bytes by the UTF-8 rules, one invalid
// byte at a time becoming U+FFFD.
std::string expectedString(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80                   ? 1
                      : (c >= 0xC2 && c <= 0xDF) ? 2
                      : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4
                                                 : 0;
    bool ok = len > 0 && i + len <= in.size();
    std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && len > 1 && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

class Builder {
 public:
  Builder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  void build(http::JsonWriter& w, int depth) {
    switch (depth > 8 ? 2 + byte() % 5 : byte() % 7) {
      case 0: {
        w.beginObject();
        for (int n = byte() % 4; n > 0 && more(); --n) {
          std::string k = text();
          w.key(k);
          strings_.push_back(std::move(k));
          build(w, depth + 1);
        }
        w.endObject();
        break;
      }
      case 1:
        w.beginArray();
        for (int n = byte() % 4; n > 0 && more(); --n) build(w, depth + 1);
        w.endArray();
        break;
      case 2: {
        std::string s = text();
        w.string(s);
        strings_.push_back(std::move(s));
        break;
      }
      case 3: {
        std::int64_t v = static_cast<std::int64_t>(word());
        w.integer(v);
        numbers_.push_back({true, std::to_string(v), 0});
        break;
      }
      case 4: {
        std::uint64_t bits = word();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) d = static_cast<double>(bits % 1000003) / 7.0;
        w.number(d);
        numbers_.push_back({false, {}, d});
        break;
      }
      case 5:
        w.boolean(byte() & 1);
        break;
      default:
        w.null();
        break;
    }
  }
  const std::vector<std::string>& strings() const { return strings_; }
  struct Number {
    bool integer;
    std::string text;  // integers: the exact text
    double value;      // doubles: the value
  };
  const std::vector<Number>& numbers() const { return numbers_; }

 private:
  bool more() const { return pos_ < size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t word() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text() {
    std::size_t n = byte() % 32;
    if (n > size_ - pos_) n = size_ - pos_;
    std::string s(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return s;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::vector<std::string> strings_;
  std::vector<Number> numbers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input as one string.
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  std::string one;
  http::appendJsonString(one, whole);
  fuzzing::JsonReader r1(one);
  if (!r1.valid() || r1.strings().size() != 1 || r1.strings()[0] != expectedString(whole))
    std::abort();

  // A document built from the input.
  std::string out;
  http::JsonWriter writer(out);
  Builder builder(data, size);
  builder.build(writer, 0);
  fuzzing::JsonReader reader(out);
  if (!reader.valid()) std::abort();
  for (char c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (out.find("\xE2\x80\xA8") != std::string::npos ||
      out.find("\xE2\x80\xA9") != std::string::npos)
    std::abort();
  if (reader.strings().size() != builder.strings().size()) std::abort();
  for (std::size_t i = 0; i < reader.strings().size(); ++i) {
    if (reader.strings()[i] != expectedString(builder.strings()[i])) std::abort();
  }
  // Integers read back exactly; doubles read back as the same value.
  if (reader.numbers().size() != builder.numbers().size()) std::abort();
  for (std::size_t i = 0; i < reader.numbers().size(); ++i) {
    const auto& expect = builder.numbers()[i];
    const std::string& got = reader.numbers()[i];
    if (expect.integer ? got != expect.text : std::strtod(got.c_str(), nullptr) != expect.value)
      std::abort();
  }
  return 0;
}
