// The merged settings as the libpq keys of every attempt (see connect.h).
#include <cstdlib>

#include "persistence/connect.h"

namespace persistence {
namespace {

// A settings value by key, "" when absent.
class Values {
 public:
  explicit Values(const KeyValues& client) : client_(builtInDefaults()) {
    for (const auto& [key, value] : client) setKey(client_, key, value);
  }
  std::string operator()(std::string_view key) const {
    for (const auto& [k, v] : client_) {
      if (k == key) return v;
    }
    return "";
  }

 private:
  KeyValues client_;
};

std::string orDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Keys whose libpq fallbacks (environment, home directory) must not apply.
void clientKeys(const ConnectConfig& c, const Values& value, KeyValues& keys) {
  setKey(keys, "user", c.user);
  setKey(keys, "dbname", c.database);
  // The time-out is kept by our own poll loop; the password file is read by us.
  setKey(keys, "connect_timeout", "0");
  setKey(keys, "passfile", std::string(kNoFile));
  // GSS encryption is no step of ours; TLS is decided per attempt.
  setKey(keys, "gssencmode", "disable");
  setKey(keys, "target_session_attrs",
         orDefault(value("target_session_attrs"), kDefaultTargetSessionAttrs));
  setKey(keys, "sslsni", orDefault(value("sslsni"), "1"));
  if (std::string v = value("sslpassword"); !v.empty()) setKey(keys, "sslpassword", v);
  if (std::string v = value("krbsrvname"); !v.empty()) setKey(keys, "krbsrvname", v);
}

void tlsFileKeys(const std::string& sslmode, const Values& value, KeyValues& keys) {
  // The client certificate is presented only when both files are set.
  std::string cert = value("sslcert");
  std::string key = value("sslkey");
  bool pair = !cert.empty() && !key.empty();
  setKey(keys, "sslcert", pair ? cert : std::string(kNoFile));
  setKey(keys, "sslkey", pair ? key : std::string(kNoFile));
  // "allow" and "prefer" accept any certificate, so no root certificate may
  // reach libpq there (it verifies against one whenever it has one). With
  // "require" a root certificate makes it verify, as in libpq; the verify
  // modes without one are left to libpq's own message.
  std::string root = value("sslrootcert");
  bool verifying = sslmode.starts_with("verify");
  if ((verifying || sslmode == "require") && !root.empty()) {
    setKey(keys, "sslrootcert", root);
  } else if (!verifying) {
    setKey(keys, "sslrootcert", std::string(kNoFile));
  }
}

// Run-time parameters as "-c name=value" in "options"; application_name as its
// own start-up key, the value of "options" (PGOPTIONS) first as it is.
void runtimeKeys(KeyValues runtime, const std::optional<std::string>& zone, KeyValues& keys) {
  if (zone) setKey(runtime, "timezone", *zone);
  std::string options;
  for (const auto& [name, v] : runtime) {
    if (name == "application_name") {
      setKey(keys, "application_name", v);
    } else if (name == "options") {
      options = v + (options.empty() ? "" : " " + options);
    } else {
      if (!options.empty()) options.push_back(' ');
      options += optionsArgument(name, v);
    }
  }
  if (!options.empty()) setKey(keys, "options", options);
}

}  // namespace

std::string optionsArgument(std::string_view name, std::string_view value) {
  std::string out = "-c ";
  for (std::string_view part : {name, std::string_view("="), value}) {
    for (char c : part) {
      if (c == ' ' || c == '\\' || c == '\t') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

ConnectConfig makeConnectConfig(const ParsedSettings& settings, std::string zoneDirectory) {
  Values value(settings.client);
  ConnectConfig c;
  c.hosts = value("host");
  c.ports = value("port");
  c.sslmode = orDefault(value("sslmode"), kDefaultSslmode);
  c.user = value("user");
  c.database = orDefault(value("dbname"), c.user);
  if (std::string password = value("password"); !password.empty()) c.password = password;
  c.passfile = value("passfile");
  c.timeZone = settings.timeZone;
  c.zoneDirectory = std::move(zoneDirectory);
  c.connectTimeoutSeconds = std::atoi(value("connect_timeout").c_str());
  clientKeys(c, value, c.libpqKeys);
  tlsFileKeys(c.sslmode, value, c.libpqKeys);
  runtimeKeys(settings.runtime, c.timeZone, c.libpqKeys);
  return c;
}

}  // namespace persistence
