/*
 * Copies "NAME=value" strings into owned pairs and answers lookups by a linear scan; find() serves
 * both public lookups and the constructor's test for duplicates.
 */
#include "main/environment.h"

#include <unistd.h>

namespace main_ {

Environment::Environment(const char* const* entries) {
  for (; entries != nullptr && *entries != nullptr; ++entries) {
    std::string_view entry(*entries);
    // The first "=" splits the entry, so "A=b=c" gives the name A and the value "b=c".
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || find(entry.substr(0, eq)) != nullptr) continue;
    entries_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

Environment Environment::fromProcess() { return Environment(environ); }

const std::string* Environment::find(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::string_view> Environment::lookup(std::string_view name) const {
  const std::string* value = find(name);
  // The view points into the stored string, so it must not outlive this object.
  return value != nullptr ? std::optional<std::string_view>(*value) : std::nullopt;
}

const char* Environment::get(const char* name) const {
  const std::string* value = find(name);
  return value != nullptr ? value->c_str() : nullptr;
}

}  // namespace main_
