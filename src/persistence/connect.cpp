/*
 * Opens one PostgreSQL connection by trying addresses and TLS modes until one works. connect
 * expands the host list into targets once, then walks them for each mode, giving every attempt its
 * own copy of the libpq keys. A failed attempt comes back as a classified reason with an optional
 * SQLSTATE, which decides whether the walk goes on. The reasons gather in order and form the final
 * error text; a success drops them.
 */
#include "persistence/connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "persistence/passfile.h"
#include "persistence/timezone.h"

namespace persistence {
namespace {

std::string defaultValue(const char* key) {
  for (const auto& [k, v] : builtInDefaults()) {
    if (k == key) return v;
  }
  return "";
}

// Empty items are kept, so "a,,b" gives three entries and "" gives one; resolveTargets relies on
// this to match ports to hosts by position.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// One address to try: a name that resolves to two addresses yields two targets. When resolveError
// is set, the target only carries that message into the error list.
struct Target {
  std::string host;      // as written
  std::string hostaddr;  // numeric address; empty for a socket directory
  std::string port;
  std::string display;  // "addr:port"
  std::string resolveError;
};

std::vector<Target> resolveTargets(const std::string& hosts, const std::string& ports) {
  std::vector<std::string> hostList = splitList(hosts);
  std::vector<std::string> portList = splitList(ports);
  std::vector<Target> out;
  for (std::size_t i = 0; i < hostList.size(); ++i) {
    std::string host = hostList[i];
    // Ports pair with hosts by position only when the counts agree; otherwise the first port
    // serves every host, so "a,b" with "5433" gives 5433 twice.
    std::string port = portList.size() == hostList.size() ? portList[i] : portList.front();
    if (port.empty()) port = kDefaultPort;
    if (host.empty()) host = defaultValue("host");
    if (host.front() == '/') {
      out.push_back({host, "", port, host + "/.s.PGSQL." + port, ""});
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      out.push_back({host, "", port, host + ":" + port, gai_strerror(rc)});
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      char numeric[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        continue;
      }
      std::string addr = numeric;
      std::string display = a->ai_family == AF_INET6 ? "[" + addr + "]:" + port : addr + ":" + port;
      out.push_back({host, addr, port, display, ""});
    }
  }
  return out;
}

// The TLS modes of the attempts, in order; "disable" is a plain attempt.
std::vector<std::string> passes(const std::string& sslmode) {
  if (sslmode == "disable") return {"disable"};
  if (sslmode == "allow") return {"disable", "require"};
  if (sslmode == "prefer") return {"require", "disable"};
  return {sslmode};
}

struct Failure {
  std::string reason;
  std::string sqlstate;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t start = s.find_first_not_of(" \t\n");
  return start == std::string::npos ? "" : s.substr(start);
}

// libpq's message without its "connection to server at ... failed: " lead, first line only.
std::string cleanMessage(const std::string& message) {
  std::string s = message;
  if (auto lead = s.find(" failed: "); lead != std::string::npos) s = s.substr(lead + 9);
  return trim(s.substr(0, s.find('\n')));
}

// A server error in the verbose form "SEVERITY:  CODE: message".
std::optional<Failure> serverError(const std::string& message) {
  // For "FATAL:  28P01: no entry" the code is the five characters after the severity, and the text
  // starts seven after it. The ": " check skips messages without a code there. The result reads
  // "server error: FATAL: no entry (SQLSTATE 28P01)".
  for (const char* severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
    std::size_t at = message.find(severity);
    if (at == std::string::npos) continue;
    std::size_t codeAt = at + std::char_traits<char>::length(severity);
    if (message.size() < codeAt + 7 || message.compare(codeAt + 5, 2, ": ") != 0) continue;
    std::string code = message.substr(codeAt, 5);
    std::size_t textAt = codeAt + 7;
    std::string text = message.substr(textAt, message.find('\n', textAt) - textAt);
    std::string sev(severity, std::char_traits<char>::length(severity) - 3);
    return Failure{"server error: " + sev + ": " + text + " (SQLSTATE " + code + ")", code};
  }
  return std::nullopt;
}

// The order of the tests matters: a server's own error wins whatever the stage, then a refusal of
// TLS, and only then does the last stage reached tell a failed dial from a failed handshake.
Failure classify(const std::string& message, ConnStatusType lastStatus, bool tls) {
  if (auto server = serverError(message)) return *server;
  std::string clean = cleanMessage(message);
  if (tls && clean.find("does not support SSL") != std::string::npos) {
    return {"tls error: server refused TLS connection", ""};
  }
  if (lastStatus == CONNECTION_STARTED || lastStatus == CONNECTION_NEEDED) {
    return {"dial error: " + clean, ""};
  }
  if (tls && (lastStatus == CONNECTION_SSL_STARTUP || lastStatus == CONNECTION_MADE ||
              clean.find("SSL") != std::string::npos)) {
    return {"tls error: " + clean, ""};
  }
  return {"connect error: " + clean, ""};
}

// One libpq connection attempt, driven through its non-blocking interface so that
// server errors come with their SQLSTATE (verbose messages).
std::optional<Failure> attempt(const KeyValues& keys, int timeoutSeconds, bool tls,
                               PgConnPtr& out) {
  // These arrays borrow the strings of keys, which must stay unchanged until PQconnectStartParams
  // returns; the null entries end both lists.
  std::vector<const char*> k;
  std::vector<const char*> v;
  for (const auto& [key, value] : keys) {
    k.push_back(key.c_str());
    v.push_back(value.c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  // The 0 makes libpq take dbname literally instead of expanding it as a connection string.
  PgConnPtr conn(PQconnectStartParams(k.data(), v.data(), 0));
  if (!conn) return Failure{"connect error: out of memory", ""};
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  ConnStatusType last = PQstatus(conn.get());
  PostgresPollingStatusType st =
      last == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  // One deadline covers the whole attempt, so each wait gets only what remains. With a time-out of
  // 0 it is unused and poll waits without limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    pollfd p{PQsocket(conn.get()),
             static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int wait = -1;
    if (timeoutSeconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Failure{"dial error: timeout expired", ""};
      wait = static_cast<int>(left.count());
    }
    if (poll(&p, 1, wait) < 0 && errno != EINTR) break;
    st = PQconnectPoll(conn.get());
    // After a failure PQstatus would report only CONNECTION_BAD, so the stage before it is kept
    // for classify.
    if (st != PGRES_POLLING_FAILED) last = PQstatus(conn.get());
  }
  if (st != PGRES_POLLING_OK) return classify(PQerrorMessage(conn.get()), last, tls);
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
  out = std::move(conn);
  return std::nullopt;
}

// Wrong password, unknown database and insufficient privilege end the whole walk; other failures
// let the next target or mode be tried.
bool endsAttempts(const std::string& sqlstate) {
  return sqlstate == "28P01" || sqlstate == "3D000" || sqlstate == "42501";
}

}  // namespace

Error connect(const ConnectConfig& config, PgConnPtr& out) {
  std::vector<Target> targets = resolveTargets(config.hosts, config.ports);
  std::vector<std::string> attempts;
  std::string stopCode;
  std::vector<std::string> modes = passes(config.sslmode);
  for (std::size_t pass = 0; pass < modes.size() && stopCode.empty(); ++pass) {
    const std::string& mode = modes[pass];
    bool tls = mode != "disable";
    for (const Target& t : targets) {
      std::string prefix = t.display + " (" + t.host + "): ";
      if (!t.resolveError.empty()) {
        // Names are resolved once, so a failure is listed in the first pass only and not repeated
        // for each mode.
        if (pass == 0) attempts.push_back(prefix + "hostname resolving error: " + t.resolveError);
        continue;
      }
      bool socket = t.hostaddr.empty();
      // TLS is not used over a local socket: one plain attempt where a plain pass exists.
      if (socket && tls && modes.size() > 1) continue;
      // A fresh copy per attempt keeps a hostaddr or password found for one target from reaching
      // the next.
      KeyValues keys = config.libpqKeys;
      // host stays the written name beside the numeric hostaddr, since libpq checks the
      // certificate against the name under "verify-full".
      setKey(keys, "host", t.host);
      if (!socket) setKey(keys, "hostaddr", t.hostaddr);
      setKey(keys, "port", t.port);
      setKey(keys, "sslmode", mode);
      if (config.password) {
        setKey(keys, "password", *config.password);
      } else if (auto p = passwordFromFile(config.passfile, t.host, t.port, config.database,
                                           config.user)) {
        setKey(keys, "password", *p);
      }
      std::optional<Failure> failure = attempt(keys, config.connectTimeoutSeconds, tls, out);
      if (!failure) {
        // The zone is checked only after a successful attempt; an unknown one drops the new
        // connection and ends connect without trying other targets.
        if (config.timeZone && !zoneExists(config.zoneDirectory, *config.timeZone)) {
          out.reset();
          return Error("unknown time zone " + *config.timeZone);
        }
        return {};
      }
      attempts.push_back(prefix + failure->reason);
      if (endsAttempts(failure->sqlstate)) {
        stopCode = failure->sqlstate;
        break;
      }
    }
  }
  std::string text =
      "failed to connect to `user=" + config.user + " database=" + config.database + "`:";
  if (attempts.size() == 1) {
    text += " " + attempts.front();
  } else {
    for (const std::string& a : attempts) text += "\n\t" + a;
  }
  // The code is set only when it ended the walk; after other failures it is empty, even if a
  // server reported one.
  return Error(text, stopCode);
}

}  // namespace persistence
