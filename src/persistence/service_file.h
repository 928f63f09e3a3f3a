// The connection service file: sections "[name]" of "key=value" lines; blank
// lines and lines starting with "#" are skipped, blanks around keys and values
// are dropped.
#pragma once

#include <optional>
#include <string>

#include "persistence/settings_text.h"

namespace persistence {

// The keys of section service in file ("dbname" for "database"). Returns the
// reason when the file cannot be read or parsed or has no such section.
std::optional<std::string> readService(const std::string& file, const std::string& service,
                                       KeyValues& out);

}  // namespace persistence
