#include "persistence/passfile.h"

#include <fstream>
#include <vector>

namespace persistence {
namespace {

// The five fields of a line, unescaped; fewer when the line is short.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out.back().push_back(line[++i]);
    } else if (line[i] == ':' && out.size() < 5) {
      out.emplace_back();
    } else {
      out.back().push_back(line[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> passwordFromFile(const std::string& file, const std::string& host,
                                            const std::string& port, const std::string& database,
                                            const std::string& user) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  const std::string shownHost = !host.empty() && host.front() == '/' ? "localhost" : host;
  const std::string wanted[4] = {shownHost, port, database, user};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f = fields(line);
    if (f.size() != 5) continue;
    bool match = true;
    for (int i = 0; i < 4 && match; ++i) match = f[i] == "*" || f[i] == wanted[i];
    if (match) return f[4];
  }
  return std::nullopt;
}

}  // namespace persistence
