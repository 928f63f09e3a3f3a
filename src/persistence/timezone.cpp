/*
 * Judges a zone by content: the named file must begin with the four bytes TZif.
 */
#include "persistence/timezone.h"

#include <fstream>
#include <string>

namespace persistence {

bool zoneExists(std::string_view directory, std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  std::string path(directory);
  path.push_back('/');
  path.append(name);
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  // A missing, unreadable or shorter file leaves the count below 4 and yields false.
  return in.gcount() == 4 && std::string_view(magic, 4) == "TZif";
}

}  // namespace persistence
