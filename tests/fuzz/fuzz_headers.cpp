// The response header list under arbitrary sequences of set, add, append and
// remove, compared after every step with a plain model of the same rules:
// names case-insensitive and sent in canonical form, set replaces every line
// of the name at the place of the first, append adds only values not already
// in the list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "http/headers.h"

namespace {

using Model = std::vector<std::pair<std::string, std::string>>;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// A letter at the start or after a hyphen becomes upper case, the others lower case: "aB-xA" gives
// "Ab-Xa".
std::string canonical(const std::string& s) {
  std::string out;
  bool up = true;
  for (char c : s) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
    up = c == '-';
  }
  return out;
}

// Returns the first line of that name, or -1. set() relies on it being the first.
long find(const Model& m, const std::string& name) {
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (lowered(m[i].first) == lowered(name)) return static_cast<long>(i);
  }
  return -1;
}

// With the lines A: 1, B: 2, A: 3, setting "a" to 9 leaves A: 9, B: 2.
void set(Model& m, const std::string& name, const std::string& value) {
  long at = find(m, name);
  if (at < 0) {
    m.emplace_back(canonical(name), value);
    return;
  }
  m[static_cast<std::size_t>(at)].second = value;
  Model kept;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (static_cast<long>(i) > at && lowered(m[i].first) == lowered(name)) continue;
    kept.push_back(m[i]);
  }
  m = kept;
}

// Looks for v as the whole list, its first, last or a middle entry. Entries after the first need a
// space before them, so "b" is not found in "a,b", and appending it gives "a,b, b".
bool present(const std::string& current, const std::string& v) {
  return current == v || current.starts_with(v + ",") || current.ends_with(" " + v) ||
         current.find(" " + v + ",") != std::string::npos;
}

// Works on the first line of the name only. Values join one at a time, so a duplicate within the
// same call is also dropped: appending {b, b} to "a" gives "a, b".
void append(Model& m, const std::string& name, const std::vector<std::string>& values) {
  if (values.empty()) return;
  long at = find(m, name);
  std::string before = at < 0 ? std::string() : m[static_cast<std::size_t>(at)].second;
  std::string current = before;
  for (const std::string& v : values) {
    // A header with an empty value is treated like an absent one: the next value starts the list
    // without a comma.
    if (current.empty())
      current = v;
    else if (!present(current, v))
      current += ", " + v;
  }
  // set() also removes later lines of the same name, so calling it without a change would lose
  // them. The test also keeps an empty value from creating a header that was absent.
  if (current != before) set(m, name, current);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  http::ResponseHeaders headers;
  Model model;
  // Each pass takes at least the operation byte, so the loop ends.
  while (in.more()) {
    std::uint8_t op = in.byte();
    // Few letters in both cases and at most four characters make names collide often, also when
    // spelled differently.
    std::string name = in.from("aAbB-x", 4);
    switch (op % 5) {
      case 0: {
        std::string value = in.from("ab, ", 8);
        headers.set(name, value);
        set(model, name, value);
        break;
      }
      case 1: {
        std::string value = in.text(8);
        headers.add(name, value);
        // This is the one operation that can leave several lines with the same name, which the
        // others then have to cope with.
        model.emplace_back(canonical(name), value);
        break;
      }
      case 2: {
        std::string a = in.from("ab, ", 4), b = in.from("ab, ", 4);
        std::uint8_t n = in.byte() % 3;
        if (n == 0) headers.append(name, {});
        if (n == 1) headers.append(name, {a});
        if (n == 2) headers.append(name, {a, b});
        std::vector<std::string> values;
        if (n >= 1) values.push_back(a);
        if (n == 2) values.push_back(b);
        append(model, name, values);
        break;
      }
      case 3:
        headers.remove(name);
        std::erase_if(model, [&](const auto& h) { return lowered(h.first) == lowered(name); });
        break;
      default: {
        // Reading yields the first line's value. An absent header and an empty one both read as an
        // empty string, so has() is checked as well.
        long at = find(model, name);
        std::string expect = at < 0 ? std::string() : model[static_cast<std::size_t>(at)].second;
        if (headers.get(name) != expect || headers.has(name) != (at >= 0)) std::abort();
        if (headers.get(canonical(name)) != expect) std::abort();
      }
    }
    // Checking the sizes first keeps the index below in range for both lists. Comparing by
    // position makes the order of the lines part of the check.
    if (headers.size() != model.size()) std::abort();
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (headers[i].name != model[i].first || headers[i].value != model[i].second) std::abort();
    }
  }
  return 0;
}
