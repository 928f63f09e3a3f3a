/*
 * Turns the process's variables into typed settings, and the database part of them into one
 * keyword/value connection text. Values come in through the lookup passed by the caller, and the
 * first malformed or unreadable one ends the reading with an error. Database settings are read
 * last, so a bad Redis URL, drain time or store size is reported before a password file is opened.
 * The connection text is built separately from the finished values and reads nothing itself.
 */
#include "main/settings.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "http/banner.h"
#include "stages/monitor/stats.h"

namespace main_ {
namespace {

// The file's whole content, or the system's reason why it cannot be read: a missing
// file (ENOENT) and a refused one (EACCES) need different fixes, under systemd's
// credentials above all.
http::Error readPasswordFile(const std::string& path, std::string& out) {
  auto cannot = [&path](int error) {
    return http::makeError("cannot read DB_PASSWORD_FILE " + path + ": " + std::strerror(error));
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  // The deleter does not run for a null pointer, so fclose is never called on a failed open.
  if (!file) return cannot(errno);
  out.clear();
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) out.append(buffer, n);
  // A directory opens but does not read (EISDIR).
  if (std::ferror(file.get())) return cannot(errno);
  return {};
}

std::optional<std::string> nonEmpty(const Getenv& getenv, const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// text as a whole decimal number from least to most; nullopt when it is anything else.
std::optional<int> wholeNumber(const std::string& text, int least, int most) {
  int value = 0;
  // from_chars skips no blanks and takes no plus sign. For "30s" it stops at the "s", so end falls
  // short of the text's end and the value is refused; a number too large for int sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
  return value;
}

// A keyword/value value: quoted (with \ and ' escaped) when empty or holding blanks or quotes.
std::string quoted(const std::string& value) {
  // Empty text needs the quotes too, so that the key has a visible value. For example, a b'c
  // becomes 'a b\'c'.
  if (!value.empty() && value.find_first_of(" \t\n'\\") == std::string::npos) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

http::Error settingsFromEnvironment(const Getenv& getenv, DatabaseSettings& out) {
  out.host = nonEmpty(getenv, "DB_HOST");
  out.password = nonEmpty(getenv, "DB_PASSWORD");
  // DB_PASSWORD wins: when it is set, the file is not opened, so a bad path goes unnoticed.
  if (!out.password) {
    if (auto file = nonEmpty(getenv, "DB_PASSWORD_FILE")) {
      std::string password;
      if (http::Error e = readPasswordFile(*file, password)) return e;
      while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
      out.password = password;
    }
  }
  if (auto v = nonEmpty(getenv, "DB_USER")) out.user = *v;
  if (auto v = nonEmpty(getenv, "DB_NAME")) out.dbname = *v;
  if (auto v = nonEmpty(getenv, "DB_PORT")) out.port = *v;
  if (auto v = nonEmpty(getenv, "DB_SSLMODE")) out.sslmode = *v;
  if (auto v = nonEmpty(getenv, "DB_TIMEZONE")) out.timeZone = *v;
  return {};
}

http::Error readSettings(const Getenv& getenv, bool stdoutIsTerminal, Settings& out) {
  // Starts from the defaults, so nothing from an earlier call survives. After an error, out is
  // only partly filled.
  out = Settings{};
  out.colors = http::colorWanted(stdoutIsTerminal, getenv("TERM"), getenv("NO_COLOR"));
  out.chain.logColors = out.colors;
  out.chain.procRoot = stages::procRoot(getenv("HOST_PROC"));
  if (auto url = nonEmpty(getenv, "IDEMPOTENCY_REDIS_URL")) {
    stages::RedisEndpoint endpoint;
    if (http::Error e = stages::parseRedisUrl(*url, endpoint)) return e;
    out.chain.redis = std::move(endpoint);
  }
  if (auto text = nonEmpty(getenv, "DRAIN_SECONDS")) {
    std::optional<int> seconds = wholeNumber(*text, 1, 3600);
    if (!seconds) return http::makeError("invalid DRAIN_SECONDS: expected whole seconds from 1 to 3600");
    out.drain = std::chrono::seconds(*seconds);
  }
  if (auto text = nonEmpty(getenv, "IDEMPOTENCY_STORE_MB")) {
    constexpr int kMaxStoreMiB = 1 << 20;  // 1 TiB
    std::optional<int> mib = wholeNumber(*text, 1, kMaxStoreMiB);
    if (!mib) {
      return http::makeError("invalid IDEMPOTENCY_STORE_MB: expected whole MiB from 1 to " +
                             std::to_string(kMaxStoreMiB));
    }
    // Widened before the shift, because the largest value, 1048576 MiB, is 2^40 bytes and would
    // overflow an int.
    out.chain.idempotencyStoreBytes = static_cast<std::size_t>(*mib) << 20;
  }
  return settingsFromEnvironment(getenv, out.database);
}

std::string connectionString(const DatabaseSettings& s) {
  std::string out;
  auto add = [&](const char* key, const std::string& value) {
    // The blank goes before every pair but the first, so it makes no difference whether host is
    // present.
    if (!out.empty()) out.push_back(' ');
    out.append(key).append("=").append(quoted(value));
  };
  if (s.host) add("host", *s.host);
  add("user", s.user);
  if (s.password) add("password", *s.password);
  add("dbname", s.dbname);
  add("port", s.port);
  add("sslmode", s.sslmode);
  add("TimeZone", s.timeZone);
  return out;
}

}  // namespace main_
