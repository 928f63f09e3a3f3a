// Every setting the process reads from its environment, in one place: read once
// at start by readSettings, from main's snapshot of the environment
// (environment.h), and handed down as the values below. An empty value counts as
// unset throughout.
//
//   name                   default                         check
//   TERM, NO_COLOR         colours on a terminal           none; TERM=dumb or NO_COLOR=1 turn them off
//   HOST_PROC              /proc (the monitor's proc root) none
//   IDEMPOTENCY_REDIS_URL  unset: answers kept in-process  redis://[:password@]host:port[/db]
//                                                          (stages/idempotency/redis/redis_url.h)
//   IDEMPOTENCY_STORE_MB   256 (the in-process store)      whole MiB, 1 to 1048576
//   DRAIN_SECONDS          unset: a signal ends at once    whole seconds, 1 to 3600 (drain.h)
//   DB_HOST                unset: the client's own sources (PGHOST, the local socket)
//   DB_PASSWORD            unset: DB_PASSWORD_FILE, else the client's own sources
//   DB_PASSWORD_FILE       unset                           readable; trailing line breaks dropped
//   DB_USER, DB_NAME       tivor, tivor                    none here
//   DB_PORT, DB_SSLMODE    5432, prefer                    by the connection text's parser, at open
//   DB_TIMEZONE            Europe/Vienna                   by the database server, at open
//   PG* (20 variables), TZDIR   unset                      handed to the database steps as read;
//                          their keys, ranks and checks: persistence/client_environment.h
//
// Read elsewhere, and only there: TMPDIR, by the CPU profile when it runs
// (stages/pprof/cpu.cpp; default /tmp).
// Fixed limits that no setting changes (sizes, counts, time-outs): http/limits.h.
// A malformed value is an error whose text names the setting but never a password.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "http/errors.h"
#include "stages/idempotency/redis/redis_url.h"
#include "stages/idempotency/store.h"

namespace main_ {

// The database connection. Host and password have no default: when absent their
// keys are left out, and the PostgreSQL client's own sources apply.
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

// What the request chain takes from the environment (RegisterMiddlewares).
struct ChainSettings {
  // Whether the access log colours its lines; unset: its own terminal test.
  std::optional<bool> logColors;
  // The monitor's proc root.
  std::string procRoot = "/proc";
  // Where the replay stage keeps its answers and key locks: this Redis, shared by
  // several instances, when set; else a store in the process, of this bound.
  std::optional<stages::RedisEndpoint> redis;
  std::size_t idempotencyStoreBytes = stages::AnswerStoreSettings{}.maxTotalBytes;
};

// All of them.
struct Settings {
  // Colours of the banner and the log lines.
  bool colors = false;
  ChainSettings chain;
  // The longest drain after SIGTERM, SIGINT or SIGHUP; unset: no signal handling.
  std::optional<std::chrono::seconds> drain;
  DatabaseSettings database;
};

using Getenv = std::function<const char*(const char*)>;

// Reads every setting above through getenv; stdoutIsTerminal for the colours.
http::Error readSettings(const Getenv& getenv, bool stdoutIsTerminal, Settings& out);

// The database part alone; an unreadable DB_PASSWORD_FILE is an error.
http::Error settingsFromEnvironment(const Getenv& getenv, DatabaseSettings& out);

// "host=... user=... password=... dbname=... port=... sslmode=... TimeZone=...",
// values quoted where the keyword/value form needs it.
std::string connectionString(const DatabaseSettings& settings);

}  // namespace main_
