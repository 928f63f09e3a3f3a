#include "persistence/settings_text.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "text/percent_decode.h"

namespace persistence {
namespace {

using text::percentDecode;

constexpr std::array<std::string_view, 20> kClientKeys = {"host",           "port",
                                                          "database",       "dbname",
                                                          "user",           "password",
                                                          "passfile",       "connect_timeout",
                                                          "sslmode",        "sslkey",
                                                          "sslcert",        "sslrootcert",
                                                          "sslnegotiation", "sslpassword",
                                                          "sslsni",         "krbspn",
                                                          "krbsrvname",     "target_session_attrs",
                                                          "service",        "servicefile"};

struct ParseFailure {
  std::string what;
  std::string cause;
};

bool isSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Keyword/value pairs in the order of the text.
std::optional<ParseFailure> parseKeywordValue(std::string_view s, KeyValues& out) {
  const std::string what = "failed to parse as keyword/value";
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) return std::nullopt;
    std::size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string key(s.substr(keyStart, i - keyStart));
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '=' || key.empty()) {
      return ParseFailure{what, "invalid keyword/value"};
    }
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(s[i++]);
        }
      }
      if (!closed)
        return ParseFailure{what, "unterminated quoted string in connection info string"};
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i++]);
      }
    }
    out.emplace_back(std::move(key), std::move(value));
  }
}

// postgres://user:password@host:port,host2:port2/dbname?key=value&key=value
std::optional<ParseFailure> parseUrl(std::string_view s, KeyValues& out) {
  const std::string what = "failed to parse as URL";
  const ParseFailure badEscape{what, "invalid URL escape"};
  s.remove_prefix(s.find("://") + 3);
  std::string_view query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  std::string_view path;
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    path = s.substr(slash + 1);
    s = s.substr(0, slash);
  }
  std::string decoded;
  if (auto at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = s.substr(0, at);
    s = s.substr(at + 1);
    auto colon = userinfo.find(':');
    if (!percentDecode(userinfo.substr(0, colon), decoded)) return badEscape;
    if (!decoded.empty()) out.emplace_back("user", decoded);
    if (colon != std::string_view::npos) {
      if (!percentDecode(userinfo.substr(colon + 1), decoded)) return badEscape;
      out.emplace_back("password", decoded);
    }
  }
  std::string hosts;
  std::string ports;
  while (!s.empty()) {
    std::string_view item = s.substr(0, s.find(','));
    s.remove_prefix(std::min(s.size(), item.size() + 1));
    std::string_view host = item;
    std::string_view port;
    if (!item.empty() && item.front() == '[') {
      auto close = item.find(']');
      if (close == std::string_view::npos) return ParseFailure{what, "missing ] in IPv6 host"};
      host = item.substr(1, close - 1);
      if (close + 1 < item.size() && item[close + 1] == ':') port = item.substr(close + 2);
    } else if (auto colon = item.rfind(':'); colon != std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
    if (!percentDecode(host, decoded)) return badEscape;
    if (!hosts.empty() || !ports.empty()) {
      hosts.push_back(',');
      ports.push_back(',');
    }
    hosts += decoded;
    ports += port;
  }
  if (!hosts.empty()) out.emplace_back("host", hosts);
  if (ports.find_first_not_of(',') != std::string::npos) out.emplace_back("port", ports);
  if (!path.empty()) {
    if (!percentDecode(path, decoded)) return badEscape;
    out.emplace_back("database", decoded);
  }
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return ParseFailure{what, "invalid query parameter"};
    std::string key;
    if (!percentDecode(pair.substr(0, eq), key) || !percentDecode(pair.substr(eq + 1), decoded)) {
      return badEscape;
    }
    out.emplace_back(std::move(key), decoded);
  }
  return std::nullopt;
}

bool isUrl(std::string_view s) {
  return s.rfind("postgres://", 0) == 0 || s.rfind("postgresql://", 0) == 0;
}

bool parseNumber(std::string_view s, unsigned long max, unsigned long& out) {
  if (s.empty() || s.size() > 10) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned long>(c - '0');
  }
  return out <= max;
}

std::optional<ParseFailure> checkValues(const ParsedSettings& p) {
  if (const std::string* ports = p.clientValue("port")) {
    std::string_view rest = *ports;
    while (true) {
      std::string_view one = rest.substr(0, rest.find(','));
      unsigned long n = 0;
      if (!one.empty() && (!parseNumber(one, 65535, n) || n == 0)) {
        return ParseFailure{"invalid port", "\"" + std::string(one) + "\" is not a port number"};
      }
      if (one.size() == rest.size()) break;
      rest.remove_prefix(one.size() + 1);
    }
  }
  if (const std::string* t = p.clientValue("connect_timeout")) {
    unsigned long n = 0;
    if (!parseNumber(*t, 2147483647UL, n)) {
      return ParseFailure{"invalid connect_timeout", "\"" + *t + "\" is not a number of seconds"};
    }
  }
  if (const std::string* mode = p.clientValue("sslmode")) {
    constexpr std::array<std::string_view, 6> kModes = {"disable", "allow",     "prefer",
                                                        "require", "verify-ca", "verify-full"};
    bool known = false;
    for (auto m : kModes) known = known || *mode == m;
    if (!known) return ParseFailure{"failed to configure TLS", "sslmode is invalid"};
  }
  if (const std::string* n = p.clientValue("sslnegotiation"); n != nullptr && !n->empty()) {
    // Only the SSL request of the protocol is built in; a direct TLS start is not.
    if (*n == "direct") {
      return ParseFailure{"failed to configure TLS", "sslnegotiation \"direct\" is not supported"};
    }
    if (*n != "postgres") {
      return ParseFailure{"failed to configure TLS",
                          "sslnegotiation must be \"postgres\" or \"direct\""};
    }
  }
  // Without TLS the files are never opened.
  const std::string* mode = p.clientValue("sslmode");
  bool tls = mode == nullptr || *mode != "disable";
  for (const char* key : {"sslcert", "sslkey", "sslrootcert"}) {
    const std::string* file = p.clientValue(key);
    if (tls && file != nullptr && !file->empty() && access(file->c_str(), R_OK) != 0) {
      return ParseFailure{"failed to configure TLS", "unable to read " + std::string(key) + " " +
                                                         *file + ": " + std::strerror(errno)};
    }
  }
  if (const std::string* a = p.clientValue("target_session_attrs")) {
    constexpr std::array<std::string_view, 6> kAttrs = {"any",     "read-write", "read-only",
                                                        "primary", "standby",    "prefer-standby"};
    bool known = false;
    for (auto m : kAttrs) known = known || *a == m;
    if (!known) {
      return ParseFailure{"invalid target_session_attrs",
                          "unknown target_session_attrs value: \"" + *a + "\""};
    }
  }
  return std::nullopt;
}

std::size_t maskKeywordValue(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy blanks, find a key.
    while (i < s.size() && isSpace(s[i])) out.push_back(s[i++]);
    std::size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string_view key = s.substr(keyStart, i - keyStart);
    out.append(key);
    while (i < s.size() && isSpace(s[i])) out.push_back(s[i++]);
    if (i == s.size() || s[i] != '=') continue;
    out.push_back(s[i++]);
    while (i < s.size() && isSpace(s[i])) out.push_back(s[i++]);
    std::size_t valueStart = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !isSpace(s[i])) i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
    }
    i = std::min(i, s.size());
    if (key == "password") {
      out += "xxxxx";
    } else {
      out.append(s.substr(valueStart, i - valueStart));
    }
  }
  return i;
}

std::string maskUrl(std::string_view s) {
  std::string out;
  std::size_t scheme = s.find("://") + 3;
  std::size_t authorityEnd = s.find_first_of("/?", scheme);
  std::string_view authority =
      s.substr(scheme, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                              : authorityEnd - scheme);
  out.append(s.substr(0, scheme));
  auto at = authority.rfind('@');
  auto colon = authority.find(':');
  if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
    out.append(authority.substr(0, colon + 1)).append("xxxxx").append(authority.substr(at));
  } else {
    out.append(authority);
  }
  if (authorityEnd == std::string_view::npos) return out;
  std::string_view rest = s.substr(authorityEnd);
  auto q = rest.find('?');
  out.append(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view query = rest.substr(q + 1);
  out.push_back('?');
  bool first = true;
  while (true) {
    std::string_view pair = query.substr(0, query.find('&'));
    if (!first) out.push_back('&');
    first = false;
    if (pair.rfind("password=", 0) == 0) {
      out.append("password=xxxxx");
    } else {
      out.append(pair);
    }
    if (pair.size() == query.size()) break;
    query.remove_prefix(pair.size() + 1);
  }
  return out;
}

}  // namespace

void setKey(KeyValues& kv, const std::string& key, const std::string& value) {
  for (auto& [k, v] : kv) {
    if (k == key) {
      v = value;
      return;
    }
  }
  kv.emplace_back(key, value);
}

const std::string* ParsedSettings::clientValue(std::string_view key) const {
  for (const auto& [k, v] : client) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool isClientKey(std::string_view key) {
  for (std::string_view k : kClientKeys) {
    if (k == key) return true;
  }
  return false;
}

std::string maskPassword(std::string_view text) {
  if (isUrl(text)) return maskUrl(text);
  std::string out;
  maskKeywordValue(text, out);
  return out;
}

Error parseSettings(std::string_view text, ParsedSettings& out) {
  out = ParsedSettings{};
  KeyValues pairs;
  std::optional<ParseFailure> failure =
      isUrl(text) ? parseUrl(text, pairs) : parseKeywordValue(text, pairs);
  if (!failure) {
    for (auto& [key, value] : pairs) {
      if (isClientKey(key)) {
        setKey(out.client, key == "database" ? "dbname" : key, value);
      } else {
        setKey(out.runtime, key, value);
        if (!out.timeZone && (key == "time_zone" || key == "TimeZone" || key == "timezone")) {
          out.timeZone = value;
        }
      }
    }
    failure = checkValues(out);
  }
  if (failure) return parseError(text, failure->what, failure->cause);
  return {};
}

Error checkClientValues(const ParsedSettings& settings, std::string_view text) {
  if (std::optional<ParseFailure> failure = checkValues(settings)) {
    return parseError(text, failure->what, failure->cause);
  }
  return {};
}

Error parseError(std::string_view text, std::string_view what, std::string_view cause) {
  return Error("cannot parse `" + maskPassword(text) + "`: " + std::string(what) + " (" +
               std::string(cause) + ")");
}

}  // namespace persistence
