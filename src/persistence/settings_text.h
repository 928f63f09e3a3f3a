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

// Replaces the key's value, or appends the pair when the key is new.
void setKey(KeyValues& kv, const std::string& key, const std::string& value);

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

// The checks of parseSettings on values from any source (port, connect_timeout,
// sslmode, sslnegotiation, readable TLS files unless sslmode is "disable",
// target_session_attrs); a failure names text, like parseSettings.
Error checkClientValues(const ParsedSettings& settings, std::string_view text);

// "cannot parse `<text, password masked>`: <what> (<cause>)".
Error parseError(std::string_view text, std::string_view what, std::string_view cause);

// The text with the password's value shown as "xxxxx".
std::string maskPassword(std::string_view text);

}  // namespace persistence
