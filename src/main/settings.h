// The database connection settings and the connection text composed from them.
// Database settings come from the environment: DB_HOST, DB_PASSWORD (or DB_PASSWORD_FILE),
// DB_USER, DB_NAME, DB_PORT, DB_SSLMODE, DB_TIMEZONE. Host and password have no
// default: when absent their keys are left out, and the PostgreSQL client's own
// sources (PGHOST, PGPASSWORD, the password file, the local socket) apply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "http/errors.h"
#include "stages/idempotency/redis_url.h"

namespace main_ {

struct DatabaseSettings {
  std::optional<std::string> host;
  std::string user = "tivor";
  std::optional<std::string> password;
  std::string dbname = "tivor";
  // The PostgreSQL client's own defaults for these two keys.
  std::string port = "5432";
  std::string sslmode = "prefer";
  std::string timeZone = "Europe/Vienna";
};

using Getenv = std::function<const char*(const char*)>;

// The optional settings of a service that runs as one of several instances:
// IDEMPOTENCY_REDIS_URL, where the replay stage keeps its answers and key locks
// (absent: in the process), and DRAIN_SECONDS, the longest drain after SIGTERM,
// SIGINT or SIGHUP (absent: no signal handling, a signal ends the process at once),
// and IDEMPOTENCY_STORE_MB, the bound of the in-process answer store in whole MiB.
struct InstanceSettings {
  std::optional<stages::RedisEndpoint> redis;
  std::optional<std::chrono::seconds> drain;
  std::size_t idempotencyStoreBytes = std::size_t{256} << 20;
};

// Reads them; a malformed value is an error whose text names the setting but
// never the Redis password.
http::Error instanceSettingsFromEnvironment(const Getenv& getenv, InstanceSettings& out);

// Reads the settings; an unreadable DB_PASSWORD_FILE is an error.
http::Error settingsFromEnvironment(const Getenv& getenv, DatabaseSettings& out);

// "host=... user=... password=... dbname=... port=... sslmode=... TimeZone=...",
// values quoted where the keyword/value form needs it.
std::string connectionString(const DatabaseSettings& settings);

}  // namespace main_
