#include "stages/idempotency/redis_url.h"

#include <charconv>

#include "text/percent_decode.h"

namespace stages {
namespace {

// The whole text must be a number within low to high: "12x", "+1" and an empty text are refused,
// and out then keeps its old value.
bool readNumber(std::string_view text, int low, int high, int& out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// Callers pass fixed reasons, never a piece of the URL, so a password in it does not reach the
// message.
http::Error invalid(std::string_view why) {
  return http::makeError("invalid IDEMPOTENCY_REDIS_URL: " + std::string(why));
}

// "db=N" among "&"-separated query parameters; others are refused.
http::Error readQuery(std::string_view query, int& db) {
  // An empty query leaves db as it was; when db is repeated, the last one wins.
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!item.starts_with("db=")) return invalid("unknown parameter (only db=N)");
    if (!readNumber(item.substr(3), 0, 65535, db)) return invalid("database is not a number");
  }
  return {};
}

http::Error parseTcp(std::string_view rest, RedisEndpoint& out) {
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // The last "@": a password may hold one.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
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
  }
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port (host:port)");
  out.host = std::string(authority.substr(0, colon));
  if (out.host.starts_with('[') && out.host.ends_with(']')) out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return invalid("missing host");
  if (!readNumber(authority.substr(colon + 1), 1, 65535, out.port)) return invalid("port is not a number from 1 to 65535");
  std::size_t question = path.find('?');
  if (question != std::string_view::npos) return invalid("unexpected query (the database goes in the path)");
  if (!path.empty() && !readNumber(path, 0, 65535, out.db)) return invalid("database is not a number");
  return {};
}

http::Error parseUnix(std::string_view rest, RedisEndpoint& out) {
  std::size_t question = rest.find('?');
  out.socketPath = std::string(rest.substr(0, question));
  if (!out.socketPath.starts_with('/')) return invalid("the socket path must be absolute (unix:///path)");
  if (question == std::string_view::npos) return {};
  return readQuery(rest.substr(question + 1), out.db);
}

}  // namespace

// Resets out first, so nothing from an earlier parse survives; after an error it may hold the
// parts read so far.
http::Error parseRedisUrl(std::string_view url, RedisEndpoint& out) {
  out = RedisEndpoint{};
  if (url.starts_with("rediss://")) {
    return http::makeError(
        "IDEMPOTENCY_REDIS_URL: rediss:// (TLS) is not supported: this build's Redis client has no TLS");
  }
  if (url.starts_with("redis://")) return parseTcp(url.substr(8), out);
  if (url.starts_with("unix://")) return parseUnix(url.substr(7), out);
  return invalid("expected redis://host:port/db or unix:///path?db=N");
}

std::string describe(const RedisEndpoint& e) {
  if (!e.socketPath.empty()) return "unix://" + e.socketPath + "?db=" + std::to_string(e.db);
  std::string out = "redis://";
  if (!e.user.empty() || !e.password.empty()) out += e.user + ":***@";
  bool v6 = e.host.find(':') != std::string::npos;
  out += (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port) + "/" + std::to_string(e.db);
  return out;
}

}  // namespace stages
