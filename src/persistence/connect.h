// Opening one PostgreSQL connection: the attempts in their order (for "prefer":
// every address with TLS, then every address without), each a libpq connection
// pinned to one address and one TLS mode, and the error that lists them.
#pragma once

#include <optional>
#include <string>

#include "persistence/client_defaults.h"
#include "persistence/client_environment.h"
#include "persistence/error.h"
#include "persistence/pg_handles.h"
#include "persistence/settings_text.h"

namespace persistence {

struct ConnectConfig {
  KeyValues libpqKeys;  // passed on every attempt: user, dbname, TLS files, options...
  std::string hosts;    // as written, comma-separated
  std::string ports;
  std::string sslmode{kDefaultSslmode};
  std::string user;  // effective values, for the error text
  std::string database;
  std::optional<std::string> password;  // else looked up in passfile for each address
  std::string passfile;
  std::optional<std::string> timeZone;  // checked against the host's zone database
  std::string zoneDirectory{kSystemZoneDirectory};
  int connectTimeoutSeconds = 0;  // 0: as long as the system's TCP connect waits
};

// The merged settings (see client_settings.h) as libpq keys, every one given
// explicitly so that libpq's own fallbacks never apply; run-time parameters
// travel in libpq's "options" as "-c name=value" (application_name as its own
// start-up key, PGOPTIONS' value first as it is).
ConnectConfig makeConnectConfig(const ParsedSettings& settings,
                                std::string zoneDirectory = std::string(kSystemZoneDirectory));

// "failed to connect to `user=U database=D`: <attempt>" (several after LF TAB each),
// an attempt reading "addr:port (host): <step> error: <reason>".
Error connect(const ConnectConfig& config, PgConnPtr& out);

// "-c name=value" with blanks and backslashes escaped as the server reads them.
std::string optionsArgument(std::string_view name, std::string_view value);

}  // namespace persistence
