/*
 * Decides whether output may carry colour and builds the start-up banner as one string, which the
 * caller prints. Rows are laid out by visible width, kField columns between the padded bars.
 * Colour codes take bytes but no columns, so they are added after centring and left out of the dot
 * counts.
 */
#include "http/banner.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace http {
namespace {

constexpr int kField = 49;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// Counts bytes, so the text must be ASCII to line up. A text of 20 gets 14 spaces on each side, 48
// in all, and then one more on the right; a text longer than kField is not cut.
std::string centred(std::string_view text) {
  int w = static_cast<int>(text.size());
  int side = (kField - w) / 2;
  if (side < 0) side = 0;
  std::string out = repeat(" ", side) + std::string(text) + repeat(" ", side);
  if (static_cast<int>(out.size()) == kField - 1) out.push_back(' ');
  return out;
}

std::string dots(int n) { return repeat(".", n < 0 ? 0 : n); }

}  // namespace

bool colorWanted(bool isTerminal, const char* term, const char* noColor) {
  if (!isTerminal) return false;
  // A null pointer, as getenv gives for an unset variable, does not rule colour out.
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  if (noColor != nullptr && std::strcmp(noColor, "1") == 0) return false;
  return true;
}

bool stdoutWantsColor() { return colorWanted(isatty(STDOUT_FILENO) == 1, std::getenv("TERM"), std::getenv("NO_COLOR")); }

std::string bannerText(int port, std::size_t handlers, int pid, bool color) {
  std::string_view black = color ? colors::kBlack : "";
  std::string_view cyan = color ? colors::kCyan : "";
  std::string_view reset = color ? colors::kReset : "";
  std::string count = std::to_string(handlers);
  std::string pidText = std::to_string(pid);
  // Ends with the frame's colour instead of a reset, so the rest of the row keeps it.
  auto value = [&](const std::string& v) { return std::string(cyan) + v + std::string(black); };

  std::string title = centred(kServerTitle);
  if (color) {
    std::size_t at = title.find_first_not_of(' ');
    title = title.substr(0, at) + value(std::string(kServerTitle)) + title.substr(at + kServerTitle.size());
  }
  std::string lines[8];
  // 51 is kField plus the space inside each bar.
  lines[0] = "┌" + repeat("─", 51) + "┐";
  lines[1] = "│ " + title + " │";
  lines[2] = "│ " + centred("http://127.0.0.1:" + std::to_string(port)) + " │";
  lines[3] = "│ " + centred("(bound on host 0.0.0.0 and port " + std::to_string(port) + ")") + " │";
  lines[4] = "│ " + repeat(" ", kField) + " │";
  // The left cell fills 24 columns and the right one 25, together kField. A count of "12" gives 9
  // + 12 dots + 1 + 2 = 24.
  std::string handlersPart = "Handlers " + dots(14 - static_cast<int>(count.size())) + " " + value(count);
  std::string processesPart = "  Processes " + dots(12 - 1) + " " + value("1");
  lines[5] = "│ " + handlersPart + processesPart + " │";
  std::string preforkPart = "Prefork ." + dots(6) + " Disabled";
  std::string pidPart = "  PID ...." + dots(14 - static_cast<int>(pidText.size())) + " " + value(pidText);
  lines[6] = "│ " + preforkPart + pidPart + " │";
  lines[7] = "└" + repeat("─", 51) + "┘";
  std::string out = "\n";
  for (int i = 0; i < 8; ++i) {
    out.append(" ").append(black).append(lines[i]);
    if (i == 7) out.append(reset);
    out.append(" \n");
  }
  out.append("\n");
  return out;
}

}  // namespace http
