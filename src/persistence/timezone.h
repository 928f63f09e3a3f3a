// The host's time-zone database: whether a zone by that name can be loaded.
#pragma once

#include <string_view>

namespace persistence {

// Looks the zone up in directory (TZDIR, else the system's). Names that could
// leave that directory (absolute, "..") are never looked up.
bool zoneExists(std::string_view directory, std::string_view name);

}  // namespace persistence
