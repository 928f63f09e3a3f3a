/*
 * Turns a nanosecond count into text by choosing a unit from its magnitude and printing it with
 * integer arithmetic only, so no digit is lost to rounding. appendDuration picks the unit and
 * leaves the decimals to appendFixed. utf8Length counts characters, which differs from size() for
 * microsecond texts, where µ takes two bytes.
 */
#include "stages/access_log/duration_format.h"

#include <cstdint>

namespace stages {
namespace {

// value / 10^decimals with the trailing zeros of the fraction removed.
void appendFixed(std::string& out, std::uint64_t value, int decimals) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  out.append(std::to_string(value / scale));
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  char digits[20];
  int count = decimals;
  // Filled from the right so that leading zeros of the fraction survive: 1050 with three decimals
  // leaves 50, stored as 050 and trimmed to give 1.05.
  for (int i = decimals - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (count > 0 && digits[count - 1] == '0') --count;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(count));
}

}  // namespace

void appendDuration(std::string& out, std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  if (ns == 0) {
    out.append("0s");
    return;
  }
  // Magnitude as unsigned, so that the most negative value stays exact.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  if (u < 1000) {
    out.append(std::to_string(u)).append("ns");
  } else if (u < 1000000) {
    appendFixed(out, u, 3);
    out.append("\u00b5s");
  } else if (u < 1000000000) {
    appendFixed(out, u, 6);
    out.append("ms");
  } else {
    constexpr std::uint64_t kSecond = 1000000000;
    std::uint64_t hours = u / (3600 * kSecond);
    std::uint64_t minutes = u / (60 * kSecond) % 60;
    if (hours > 0) out.append(std::to_string(hours)).push_back('h');
    if (hours > 0 || minutes > 0) out.append(std::to_string(minutes)).push_back('m');
    // What is left below a minute, still in nanoseconds: 90500000000 has one minute and leaves
    // 30500000000, giving 1m30.5s.
    appendFixed(out, u % (60 * kSecond), 9);
    out.push_back('s');
  }
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  std::string out;
  appendDuration(out, duration);
  return out;
}

std::size_t utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Bytes of the form 10xxxxxx continue a character, so each character counts once, at its first
    // byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace stages
