// Lower-case hexadecimal digits, the one table that every escape and
// identifier format of the service writes from.
#pragma once

#include <string>

namespace http {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The digit for the low four bits of value.
constexpr char hexDigit(unsigned value) { return kHexDigits[value & 0xF]; }

// Appends the byte as two lower-case hex digits.
inline void appendHexByte(std::string& out, unsigned char byte) {
  out.push_back(hexDigit(byte >> 4));
  out.push_back(hexDigit(byte));
}

}  // namespace http
