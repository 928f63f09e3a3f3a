#include "persistence/service_file.h"

#include <fstream>

namespace persistence {
namespace {

std::string trimmed(const std::string& s) {
  std::size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  return s.substr(start, s.find_last_not_of(" \t\r") - start + 1);
}

}  // namespace

std::optional<std::string> readService(const std::string& file, const std::string& service,
                                       KeyValues& out) {
  out.clear();
  std::ifstream in(file);
  if (!in) return "failed to read service file: " + file;
  std::optional<std::string> section;
  bool found = false;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      found = found || *section == service;
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || !section) {
      return "unable to parse line " + std::to_string(number) + " of service file " + file;
    }
    if (*section != service) continue;
    std::string key = trimmed(line.substr(0, eq));
    out.emplace_back(key == "database" ? "dbname" : key, trimmed(line.substr(eq + 1)));
  }
  if (!found) return "unable to find service: " + service;
  return std::nullopt;
}

}  // namespace persistence
