/*
 * Works out the client's defaults from the machine it runs on: a socket directory, the account
 * entry of the effective user, and certificate files in that user's home. Without a home directory
 * the file keys are left out.
 */
#include "persistence/client_defaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace persistence {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string defaultHost() {
  for (const char* dir : {"/var/run/postgresql", "/private/tmp", "/tmp"}) {
    // Only the directory is tested, not whether a server's socket lies in it.
    if (isDirectory(dir)) return dir;
  }
  return "localhost";
}

}  // namespace

KeyValues builtInDefaults() {
  KeyValues out;
  out.emplace_back("host", defaultHost());
  out.emplace_back("port", kDefaultPort);
  // The account's own entry, not $HOME: the home directory of that user.
  passwd* pw = getpwuid(geteuid());
  // pw is null when the user id has no account entry; user and home are then empty.
  out.emplace_back("user", pw != nullptr ? pw->pw_name : "");
  std::string home = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
  if (!home.empty()) {
    out.emplace_back("passfile", home + "/.pgpass");
    out.emplace_back("servicefile", home + "/.pg_service.conf");
    std::string dir = home + "/.postgresql/";
    // A client certificate needs its private key, so one without the other is ignored.
    if (exists(dir + "postgresql.crt") && exists(dir + "postgresql.key")) {
      out.emplace_back("sslcert", dir + "postgresql.crt");
      out.emplace_back("sslkey", dir + "postgresql.key");
    }
    if (exists(dir + "root.crt")) out.emplace_back("sslrootcert", dir + "root.crt");
  }
  out.emplace_back("target_session_attrs", kDefaultTargetSessionAttrs);
  return out;
}

}  // namespace persistence
