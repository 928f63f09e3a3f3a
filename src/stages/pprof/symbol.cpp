// "/symbol": the symbol lookup protocol. Addresses come from a POST body, else
// from the raw query, joined by "+"; each is hexadecimal with or without "0x"
// (leading zeros allowed). Only addresses inside a function are answered.
// Input with more than kMaxSymbolAddresses addresses is refused whole, before
// any lookup: a few bytes per address become a whole function name each. The
// answer is streamed: looked up as the client reads it.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stages/pprof/profiles.h"
#include "stages/pprof/symbolize.h"

namespace stages::pprof {
namespace {

// Far more than a profile's distinct addresses; at the longest names a few MB
// of answer, which is never held whole.
constexpr std::size_t kMaxSymbolAddresses = 10'000;

bool parseAddress(std::string_view word, std::uintptr_t& out) {
  if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out, 16);
  return ec == std::errc() && end == word.data() + word.size();
}

// The answer, written as the client takes it: a few bytes of input become a
// whole function name each, so the answer is never held whole. Only the
// addresses are kept (8 bytes each), not the input.
class SymbolStream final : public http::BodyStream {
 public:
  explicit SymbolStream(std::vector<std::uintptr_t> addresses) : addresses_(std::move(addresses)) {}

  Next pull(std::string& out, std::size_t room) override {
    std::size_t start = out.size();
    if (!begun_) {
      out.append("num_symbols: 1\n");
      begun_ = true;
    }
    Symbol symbol;
    while (next_ < addresses_.size() && out.size() - start < room) {
      std::uintptr_t address = addresses_[next_++];
      if (!symbolize(address, symbol)) continue;
      char hex[32];
      std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
      out.append(hex).append(" ").append(symbol.name).append("\n");
    }
    return next_ < addresses_.size() ? Next::kMore : Next::kEnd;
  }

 private:
  std::vector<std::uintptr_t> addresses_;
  std::size_t next_ = 0;
  bool begun_ = false;
};

}  // namespace

void serveSymbol(const ProfileRequest& request, ProfileResponse& response) {
  std::string_view input = request.method == "POST" ? request.body : request.query;
  std::size_t count = input.empty() ? 0 : 1 + std::count(input.begin(), input.end(), '+');
  if (count > kMaxSymbolAddresses) {
    return response.fail(400, "too many addresses: at most " + std::to_string(kMaxSymbolAddresses));
  }
  std::vector<std::uintptr_t> addresses;
  addresses.reserve(count);
  while (!input.empty()) {
    std::size_t plus = input.find('+');
    std::string_view word = input.substr(0, plus);
    input = plus == std::string_view::npos ? std::string_view() : input.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' '))
      word.remove_suffix(1);
    std::uintptr_t address = 0;
    if (parseAddress(word, address)) addresses.push_back(address);
  }
  // Reading the debug data blocks; it is done here, on the blocking pool,
  // before the look-ups run on the request's loop as the client reads.
  loadDebugData();
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.stream = std::make_unique<SymbolStream>(std::move(addresses));
}

}  // namespace stages::pprof
