// The database connection settings and the connection text composed from them.
// Settings come from the environment: DB_HOST, DB_PASSWORD (or DB_PASSWORD_FILE),
// DB_USER, DB_NAME, DB_PORT, DB_SSLMODE, DB_TIMEZONE. Host and password have no
// default: when absent their keys are left out, and the PostgreSQL client's own
// sources (PGHOST, PGPASSWORD, the password file, the local socket) apply.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "http/errors.h"
#include "persistence/client_defaults.h"

namespace main_ {

struct DatabaseSettings {
  std::optional<std::string> host;
  std::string user = "tivor";
  std::optional<std::string> password;
  std::string dbname = "tivor";
  std::string port{persistence::kDefaultPort};
  std::string sslmode{persistence::kDefaultSslmode};
  std::string timeZone = "Europe/Vienna";
};

using Getenv = std::function<const char*(const char*)>;

// Reads the settings; an unreadable DB_PASSWORD_FILE is an error.
http::Error settingsFromEnvironment(const Getenv& getenv, DatabaseSettings& out);

// "host=... user=... password=... dbname=... port=... sslmode=... TimeZone=...",
// values quoted where the keyword/value form needs it.
std::string connectionString(const DatabaseSettings& settings);

}  // namespace main_
