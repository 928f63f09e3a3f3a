// The connection settings text: the keyword/value form (values optionally in
// single quotes, backslash escapes) or a postgres:// URL. Parsing splits the keys
// that configure the client from those sent to the server as run-time parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/error.h"

namespace persistence {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct ParsedSettings {
  KeyValues
      client;  // client keys, "database" spelled "dbname"; a later key replaces an earlier one
  KeyValues runtime;                    // every other key, in the order of the text
  std::optional<std::string> timeZone;  // from time_zone, TimeZone or timezone

  const std::string* clientValue(std::string_view key) const;
};

// Keys that configure the client and are never sent to the server.
bool isClientKey(std::string_view key);

// Fails with "cannot parse `<text, password masked>`: <what> (<cause>)".
Error parseSettings(std::string_view text, ParsedSettings& out);

// The text with the password's value shown as "xxxxx".
std::string maskPassword(std::string_view text);

}  // namespace persistence
