// "/symbol": the symbol lookup protocol. Addresses come from a POST body, else
// from the raw query, joined by "+"; each is hexadecimal with or without "0x"
// (leading zeros allowed). Only addresses inside a function are answered.
// Input with more than kMaxSymbolAddresses addresses is refused whole, before
// any lookup: a few bytes per address become a whole function name each.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <string>

#include "stages/pprof/profiles.h"
#include "stages/pprof/symbolize.h"

namespace stages::pprof {
namespace {

// Far more than a profile's distinct addresses; at the longest names still a few MB of answer.
constexpr std::size_t kMaxSymbolAddresses = 10'000;

bool parseAddress(std::string_view word, std::uintptr_t& out) {
  if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out, 16);
  return ec == std::errc() && end == word.data() + word.size();
}

}  // namespace

void serveSymbol(const ProfileRequest& request, ProfileResponse& response) {
  std::string_view input = request.method == "POST" ? request.body : request.query;
  std::size_t addresses = input.empty() ? 0 : 1 + std::count(input.begin(), input.end(), '+');
  if (addresses > kMaxSymbolAddresses) {
    return response.fail(400, "too many addresses: at most " + std::to_string(kMaxSymbolAddresses));
  }
  response.set("Content-Type", "text/plain; charset=utf-8");
  std::string& out = response.body;
  out = "num_symbols: 1\n";
  while (!input.empty()) {
    std::size_t plus = input.find('+');
    std::string_view word = input.substr(0, plus);
    input = plus == std::string_view::npos ? std::string_view() : input.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' '))
      word.remove_suffix(1);
    std::uintptr_t address = 0;
    Symbol symbol;
    if (!parseAddress(word, address) || !symbolize(address, symbol)) continue;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
    out.append(hex).append(" ").append(symbol.name).append("\n");
  }
}

}  // namespace stages::pprof
