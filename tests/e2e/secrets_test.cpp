// The database password never shows: the real binary runs against a real
// PostgreSQL with a known password, and in the normal run and every failure we
// can provoke, its standard output, standard error, its answers (errors, the
// monitor, the profiling endpoints with /debug/pprof/cmdline) hold no trace of
// it. The password carries a distinctive core and the characters that need
// quoting, so an escaped or quoted copy is found as well as a plain one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace {

using testing_support::ChildProcess;
using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;
using testing_support::sharedPostgres;

// Letters and digits only: SQL, JSON and URL escaping leave them unchanged, so a search for this
// part finds the password however the rest was quoted.
constexpr std::string_view kCore = "Wq7Zr9Kp";
const std::string kPassword = std::string(kCore) + " 'q' \\b \"x\" =;";
const std::string kRole = "secret_keeper";
const std::string kDatabase = "secrets";

// Builds an SQL string literal by doubling each single quote, so a'b becomes 'a''b'. The backslash
// passes unchanged, since PostgreSQL's standard strings give it no special meaning.
std::string sqlQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// Runs once per test process, because a second CREATE ROLE with the same name would fail on the
// shared server. The role comes first, as the database names it as owner.
void prepareDatabase() {
  static bool done = false;
  if (done) return;
  done = true;
  sharedPostgres().query("postgres",
                         "CREATE ROLE " + kRole + " LOGIN PASSWORD " + sqlQuoted(kPassword));
  // Sent by itself: PostgreSQL refuses CREATE DATABASE inside a transaction block, and several
  // statements in one query string would form one.
  sharedPostgres().query("postgres", "CREATE DATABASE " + kDatabase + " OWNER " + kRole);
}

std::vector<std::string> environment(std::vector<std::string> overrides = {}) {
  std::vector<std::string> env = {"DB_HOST=127.0.0.1",
                                  "DB_PORT=" + std::to_string(sharedPostgres().port()),
                                  "DB_PASSWORD=" + kPassword,
                                  "DB_NAME=" + kDatabase,
                                  "DB_USER=" + kRole,
                                  "DB_SSLMODE=prefer",
                                  "NO_COLOR=",
                                  "TERM=",
                                  "PGPASSWORD=",
                                  "PGPASSFILE=/nonexistent"};
  // A name may then stand twice in the list, as DB_PASSWORD does in the wrong-password case; the
  // failure cases need the later entry to win.
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

void expectClean(std::string_view where, const std::string& text) {
  EXPECT_EQ(text.find(kCore), std::string::npos) << "the password shows in " << where << ":\n"
                                                 << text;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
// never listens and is closed, so nothing of ours answers there.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(Secrets, NoAnswerOrOutputOfAServingProcessShowsThePassword) {
  prepareDatabase();
  ChildProcess service(ANSP_BINARY, environment());
  ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();
  const std::vector<std::string> requests = {
      request("GET", "/v1/ansprechpartner/all"),
      request("GET", "/v1/ansprechpartner/1"),
      request("GET", "/v1/ansprechpartner/abc"),
      request("PATCH", "/v1/ansprechpartner/1"),
      request("POST", "/v1/ansprechpartner/new", {}, "{}"),
      request("GET", "/dbg/monitor"),
      request("GET", "/dbg/monitor", {{"Accept", "application/json"}}),
      request("GET", "/debug/pprof/"),
      request("GET", "/debug/pprof/cmdline"),
      request("GET", "/debug/pprof/cmdline?debug=1"),
      request("GET", "/debug/pprof/unknown?debug=2"),
      request("GET", "/debug/pprof/heap?debug=1"),
      request("GET", "/debug/pprof/threadcreate?debug=1"),
      request("GET", "/debug/pprof/symbol"),
      request("GET", "/debug/pprof/nosuchprofile"),
      "get / HTTP/1.1\r\n\r\n",
  };
  for (const std::string& r : requests) {
    RawClient client(3000);
    RawResponse answer = client.roundTrip(r);
    // An empty text would pass the search below, so a missing answer, status 0, has to fail here.
    EXPECT_NE(answer.status, 0) << r;
    expectClean(r.substr(0, r.find('\r')), answer.raw);
  }
  // A malformed head is echoed back in the 400 text: the password is not in it.
  RawClient bad(3000);
  bad.send("GET / HTTP/1.1\r\nX: \x01\r\n\r\n");
  expectClean("a 400 answer", bad.readAll(std::chrono::seconds(2)));
  // The process is ended and waited for first, so that it cannot write anything more after its
  // outputs are searched.
  service.signal(SIGKILL);
  service.wait();
  expectClean("standard output", service.stdoutText());
  expectClean("standard error", service.stderrText());
}

struct Failure {
  // The name also picks out the password-file case in the loop below, so the two strings must stay
  // equal.
  const char* name;
  std::vector<std::string> overrides;
  int status;  // the exit status the failure ends in
};

TEST(Secrets, NoFailedStartShowsThePassword) {
  prepareDatabase();
  // Each row changes only what its failure needs and keeps the other settings valid. The wrong
  // password begins with the real one, so a message showing the rejected value is caught too.
  const std::vector<Failure> failures = {
      {"wrong password", {"DB_PASSWORD=" + kPassword + "-wrong"}, 2},
      {"wrong user", {"DB_USER=nobody_here"}, 2},
      {"missing database", {"DB_NAME=no_such_database"}, 2},
      {"closed port", {"DB_PORT=" + std::to_string(closedPort())}, 2},
      {"unknown host", {"DB_HOST=no-such-host.invalid"}, 2},
      {"TLS required, server without TLS", {"DB_SSLMODE=require"}, 2},
      {"invalid sslmode", {"DB_SSLMODE=bogus"}, 2},
      {"invalid port", {"DB_PORT=notaport"}, 2},
      {"unreadable password file",
       {"DB_PASSWORD=", "DB_PASSWORD_FILE=/nonexistent/" + std::string(kCore)},
       2},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    ChildProcess service(ANSP_BINARY, environment(f.overrides));
    int status = service.wait(std::chrono::seconds(60));
    EXPECT_EQ(status, f.status) << service.stdoutText() << service.stderrText();
    // The unreadable file's path names the core on purpose; only its mention as the path may show.
    std::string err = service.stderrText();
    if (std::string_view(f.name) == "unreadable password file") {
      std::string path = "/nonexistent/" + std::string(kCore);
      // Removes each occurrence of the whole path. A core that stands anywhere else in the text
      // stays there and still fails the check.
      for (std::size_t at; (at = err.find(path)) != std::string::npos;) err.erase(at, path.size());
    }
    expectClean("standard error", err);
    expectClean("standard output", service.stdoutText());
  }
}

TEST(Secrets, AFailedListenDoesNotShowThePassword) {
  prepareDatabase();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed while connections of an earlier test on port 3000 linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3000);
  // The address was left zero, which is INADDR_ANY, so port 3000 is taken on all IPv4 addresses.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ChildProcess service(ANSP_BINARY, environment());
  // Status 1, not the 2 that bad database settings give, tells a failed listen from a failed
  // database start. The socket stays open until the child has ended, or the port would be free
  // again.
  EXPECT_EQ(service.wait(std::chrono::seconds(60)), 1) << service.stderrText();
  close(fd);
  expectClean("standard output", service.stdoutText());
  expectClean("standard error", service.stderrText());
}

}  // namespace
