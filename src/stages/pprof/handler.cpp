/*
 * Fills in error answers for the profile handlers and reads their query parameters. An error
 * replaces whatever the answer already held, so extra headers have to be set after fail.
 */
#include "stages/pprof/handler.h"

#include "http/headers.h"

namespace stages::pprof {
bool ProfileResponse::hasContentType() const {
  for (const auto& [name, value] : headers) {
    if (http::equalsIgnoreCase(name, "Content-Type")) return true;
  }
  return false;
}

void ProfileResponse::fail(int code, std::string_view text) {
  status = code;
  headers.clear();
  stream.reset();
  // Without finish the stage skips the interval. It moves finish out before running it, so
  // clearing it here does not destroy a running callback.
  finish = nullptr;
  set("Content-Type", "text/plain; charset=utf-8");
  body.assign(text);
  body.push_back('\n');
}

std::string queryValue(std::string_view query, std::string_view name, bool* found) {
  if (found != nullptr) *found = false;
  while (!query.empty()) {
    std::size_t amp = query.find_first_of("&;");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string key;
    std::string plusFree(pair.substr(0, eq));
    // Done before percent-decoding, so an escaped plus survives: "a%2Bb+c" becomes "a+b c".
    for (char& c : plusFree) c = c == '+' ? ' ' : c;
    if (!percentDecode(plusFree, key) || key != name) continue;
    std::string value;
    std::string rawValue(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    for (char& c : rawValue) c = c == '+' ? ' ' : c;
    // A value that cannot be decoded is skipped, and a later pair of that name may still match.
    if (!percentDecode(rawValue, value)) continue;
    if (found != nullptr) *found = true;
    return value;
  }
  return {};
}

}  // namespace stages::pprof
