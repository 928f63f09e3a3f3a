// The process's environment, read once at start and handed on as values: no
// other part of the service calls getenv. Immutable after construction, so any
// thread may read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace main_ {

class Environment {
 public:
  // An empty environment (what tests build their chain with).
  Environment() = default;
  // "NAME=value" entries; an entry without "=" is ignored, the first of a name wins.
  explicit Environment(const char* const* entries);

  // A copy of the process's environment as it is now; called once, by main.
  static Environment fromProcess();

  // The value of name, empty values included; nullopt when it is not set.
  std::optional<std::string_view> lookup(std::string_view name) const;
  // The same in getenv's form (nullptr when not set), valid while this lives.
  const char* get(const char* name) const;

 private:
  const std::string* find(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace main_
