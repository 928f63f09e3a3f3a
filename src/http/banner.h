// The start-up banner and the colour scheme that the banner and the access log share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

namespace colors {
inline constexpr std::string_view kBlack = "\x1b[90m";
inline constexpr std::string_view kRed = "\x1b[91m";
inline constexpr std::string_view kGreen = "\x1b[92m";
inline constexpr std::string_view kYellow = "\x1b[93m";
inline constexpr std::string_view kBlue = "\x1b[94m";
inline constexpr std::string_view kMagenta = "\x1b[95m";
inline constexpr std::string_view kCyan = "\x1b[96m";
inline constexpr std::string_view kWhite = "\x1b[97m";
inline constexpr std::string_view kReset = "\x1b[0m";
}  // namespace colors

inline constexpr std::string_view kServerTitle = "Ansprechpartner HTTP v1.0.0";

// Colours reach standard output only on a terminal, with TERM not "dumb" and
// NO_COLOR not "1".
// stdoutWantsColor reads TERM and NO_COLOR itself; start-up decides from its
// own reading instead (colorWanted), so only Server::listenAndServe still uses it.
bool stdoutWantsColor();
bool colorWanted(bool isTerminal, const char* term, const char* noColor);

// The framed eight-line banner with its leading and trailing empty lines.
std::string bannerText(int port, std::size_t handlers, int pid, bool color);

}  // namespace http
