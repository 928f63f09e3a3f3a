/*
 * Copies the client variables once through a lookup function and answers from that copy, so later
 * changes to the environment do not show.
 */
#include "persistence/client_environment.h"

namespace persistence {

ClientEnvironment ClientEnvironment::from(const Lookup& lookup) {
  ClientEnvironment out;
  auto take = [&](std::string_view name) {
    std::string n(name);
    // An unset variable gets no entry; an empty one is stored, but find treats both alike.
    if (const char* v = lookup(n.c_str())) out.values_.emplace(n, v);
  };
  for (const ClientVariable& v : kClientVariables) take(v.name);
  take(kZoneDirectoryVariable);
  return out;
}

const std::string* ClientEnvironment::find(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string ClientEnvironment::zoneDirectory() const {
  const std::string* dir = find(kZoneDirectoryVariable);
  return dir != nullptr ? *dir : std::string(kSystemZoneDirectory);
}

}  // namespace persistence
