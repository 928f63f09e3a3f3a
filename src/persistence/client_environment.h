// The PostgreSQL client variables of the process, as plain values. main reads
// the environment once at start and hands this snapshot down; the persistence
// layer never reads the environment itself. libpq would read many of these
// variables by itself, in ways of its own (an empty PGSERVICE or PGTZ is an
// error there, PGTZ beats the configured zone, PGDATESTYLE is honoured): the
// process that runs the database steps therefore clears kLibpqVariables before
// any connection, and every connection passes each key explicitly.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace persistence {

struct ClientVariable {
  std::string_view name;
  std::string_view key;  // the settings key it feeds
};

// Each variable feeds one key. They rank above the built-in defaults and below
// a service section and the settings text.
inline constexpr std::array<ClientVariable, 20> kClientVariables = {{
    {"PGHOST", "host"},
    {"PGPORT", "port"},
    {"PGDATABASE", "dbname"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGPASSFILE", "passfile"},
    {"PGAPPNAME", "application_name"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGSSLMODE", "sslmode"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLSNI", "sslsni"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGSSLPASSWORD", "sslpassword"},
    {"PGSSLNEGOTIATION", "sslnegotiation"},
    {"PGTARGETSESSIONATTRS", "target_session_attrs"},
    {"PGSERVICE", "service"},
    {"PGSERVICEFILE", "servicefile"},
    {"PGTZ", "timezone"},
    {"PGOPTIONS", "options"},
}};

// The directory of the host's time-zone database, when not the system's.
inline constexpr std::string_view kZoneDirectoryVariable = "TZDIR";
inline constexpr std::string_view kSystemZoneDirectory = "/usr/share/zoneinfo";

// Every variable that some libpq version reads by itself: the fallbacks of its
// keys, the service and system-configuration lookups, and the start-up
// parameters it adds on its own (PGDATESTYLE, PGTZ, PGGEQO).
inline constexpr const char* kLibpqVariables[] = {
    "PGHOST",
    "PGHOSTADDR",
    "PGPORT",
    "PGDATABASE",
    "PGUSER",
    "PGPASSWORD",
    "PGPASSFILE",
    "PGAPPNAME",
    "PGCONNECT_TIMEOUT",
    "PGCLIENTENCODING",
    "PGOPTIONS",
    "PGSSLMODE",
    "PGREQUIRESSL",
    "PGSSLCOMPRESSION",
    "PGSSLCERT",
    "PGSSLKEY",
    "PGSSLCERTMODE",
    "PGSSLROOTCERT",
    "PGSSLCRL",
    "PGSSLCRLDIR",
    "PGSSLSNI",
    "PGSSLNEGOTIATION",
    "PGREQUIREPEER",
    "PGREQUIREAUTH",
    "PGSSLMINPROTOCOLVERSION",
    "PGSSLMAXPROTOCOLVERSION",
    "PGGSSENCMODE",
    "PGGSSDELEGATION",
    "PGKRBSRVNAME",
    "PGGSSLIB",
    "PGCHANNELBINDING",
    "PGTARGETSESSIONATTRS",
    "PGLOADBALANCEHOSTS",
    "PGSERVICE",
    "PGSERVICEFILE",
    "PGSYSCONFDIR",
    "PGDATESTYLE",
    "PGTZ",
    "PGGEQO",
    "PGLOCALEDIR",
    "PGMINPROTOCOLVERSION",
    "PGMAXPROTOCOLVERSION",
    "PGOAUTHDEBUG",
};

class ClientEnvironment {
 public:
  using Lookup = std::function<const char*(const char*)>;

  ClientEnvironment() = default;
  // Variable name to value, as given.
  explicit ClientEnvironment(
      std::initializer_list<std::pair<const std::string, std::string>> values)
      : values_(values) {}

  // Takes kClientVariables and TZDIR through lookup (getenv, or a test's table).
  static ClientEnvironment from(const Lookup& lookup);

  // The variable's value; nullptr when it is absent or empty.
  const std::string* find(std::string_view name) const;
  // TZDIR, else the system's directory.
  std::string zoneDirectory() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace persistence
