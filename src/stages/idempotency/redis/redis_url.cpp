#include "stages/idempotency/redis/redis_url.h"

#include <charconv>

#include "text/percent_decode.h"

namespace stages {
namespace {

bool readNumber(std::string_view text, int low, int high, int& out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < low || value > high) return false;
  out = value;
  return true;
}

http::Error invalid(std::string_view why) {
  return http::makeError("invalid IDEMPOTENCY_REDIS_URL: " + std::string(why));
}

// "db=N" among "&"-separated query parameters; others are refused.
http::Error readQuery(std::string_view query, int& db) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!item.starts_with("db=")) return invalid("unknown parameter (only db=N)");
    if (!readNumber(item.substr(3), 0, 65535, db)) return invalid("database is not a number");
  }
  return {};
}

// "user:password@" before authority's last "@" (a password may hold one), into
// out; authority keeps what follows it.
http::Error readCredentials(std::string_view& authority, RedisEndpoint& out) {
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  authority = authority.substr(at + 1);
  std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return invalid("credentials need the form user:password@");
  // Percent-encoded, so that they may hold "@", ":" or "/" ("%40").
  if (!text::percentDecode(userinfo.substr(0, colon), out.user)) return invalid("the user has a % without two hex digits");
  if (!text::percentDecode(userinfo.substr(colon + 1), out.password)) {
    out.password.clear();
    return invalid("the password has a % without two hex digits");
  }
  return {};
}

http::Error readAddress(std::string_view text, RedisAddress& out) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port (host:port)");
  out.host = std::string(text.substr(0, colon));
  if (out.host.starts_with('[') && out.host.ends_with(']')) out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return invalid("missing host");
  if (!readNumber(text.substr(colon + 1), 1, 65535, out.port)) return invalid("port is not a number from 1 to 65535");
  return {};
}

http::Error readDb(std::string_view path, int& db) {
  if (path.find('?') != std::string_view::npos) return invalid("unexpected query (the database goes in the path)");
  if (!path.empty() && !readNumber(path, 0, 65535, db)) return invalid("database is not a number");
  return {};
}

http::Error parseTcp(std::string_view rest, RedisEndpoint& out) {
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (http::Error e = readCredentials(authority, out)) return e;
  RedisAddress address;
  if (http::Error e = readAddress(authority, address)) return e;
  out.host = std::move(address.host);
  out.port = address.port;
  return readDb(path, out.db);
}

// host:port[,host:port...]/master-name[/db]
http::Error parseSentinel(std::string_view rest, RedisEndpoint& out) {
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (http::Error e = readCredentials(authority, out)) return e;
  while (true) {
    std::size_t comma = authority.find(',');
    RedisAddress& sentinel = out.sentinels.emplace_back();
    if (http::Error e = readAddress(authority.substr(0, comma), sentinel)) return e;
    if (comma == std::string_view::npos) break;
    authority = authority.substr(comma + 1);
  }
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::size_t nameEnd = path.find('/');
  out.masterName = std::string(path.substr(0, nameEnd));
  if (out.masterName.empty()) return invalid("missing the master name (redis+sentinel://host:port,.../name)");
  if (out.masterName.find('?') != std::string::npos) return invalid("unexpected query (the database goes in the path)");
  return nameEnd == std::string_view::npos ? http::Error() : readDb(path.substr(nameEnd + 1), out.db);
}

http::Error parseUnix(std::string_view rest, RedisEndpoint& out) {
  std::size_t question = rest.find('?');
  out.socketPath = std::string(rest.substr(0, question));
  if (!out.socketPath.starts_with('/')) return invalid("the socket path must be absolute (unix:///path)");
  if (question == std::string_view::npos) return {};
  return readQuery(rest.substr(question + 1), out.db);
}

}  // namespace

http::Error parseRedisUrl(std::string_view url, RedisEndpoint& out) {
  out = RedisEndpoint{};
  if (url.starts_with("rediss://")) {
    return http::makeError(
        "IDEMPOTENCY_REDIS_URL: rediss:// (TLS) is not supported: this build's Redis client has no TLS");
  }
  if (url.starts_with("redis://")) return parseTcp(url.substr(8), out);
  if (url.starts_with("unix://")) return parseUnix(url.substr(7), out);
  if (url.starts_with("redis+sentinel://")) return parseSentinel(url.substr(17), out);
  return invalid("expected redis://host:port/db, unix:///path?db=N or redis+sentinel://host:port,.../name/db");
}

std::string describe(const RedisAddress& a) {
  bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

std::string describe(const RedisEndpoint& e) {
  if (!e.socketPath.empty()) return "unix://" + e.socketPath + "?db=" + std::to_string(e.db);
  std::string out = e.viaSentinels() ? "redis+sentinel://" : "redis://";
  if (!e.user.empty() || !e.password.empty()) out += e.user + ":***@";
  if (e.viaSentinels()) {
    for (std::size_t i = 0; i < e.sentinels.size(); ++i) out += (i == 0 ? "" : ",") + describe(e.sentinels[i]);
    out += "/" + e.masterName;
  } else {
    out += describe(RedisAddress{e.host, e.port});
  }
  return out + "/" + std::to_string(e.db);
}

}  // namespace stages
