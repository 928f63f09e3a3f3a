// The real binary on port 3000 against a real database: the banner, the
// answers of the whole chain, and the fatal line when the port is taken.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace {

using testing_support::ChildProcess;
using testing_support::RawClient;

// Creates the database before returning, so a service started with this environment finds it
// there. Each test passes a name of its own, which keeps their data apart.
std::vector<std::string> environmentFor(const std::string& db) {
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase(db);
  return testing_support::serviceEnvironment(pg.port(), pg.password(), db);
}

TEST(Startup, PrintsTheBannerAndServesTheChain) {
  ChildProcess service(ANSP_BINARY, environmentFor("startup_banner"));
  // This character opens the last row of the banner's box, so once it has arrived the rows checked
  // below are already in the captured output.
  ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();
  std::string out = service.stdoutText();
  EXPECT_NE(out.find("│ Handlers ............ 17  Processes ........... 1 │"), std::string::npos)
      << out;
  std::string pid = std::to_string(service.pid());
  // Dots and digits together fill 14 places, which keeps the right border in line: a pid of 4321
  // gives 14 - 4 = 10 further dots.
  EXPECT_NE(out.find("│ Prefork ....... Disabled  PID ...." + std::string(14 - pid.size(), '.') +
                     " " + pid + " │"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colours into a file";

  RawClient client(3000);
  testing_support::RawResponse r =
      client.roundTrip("GET /v1/ansprechpartner/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":1,"firstname":"Ilvana","lastname":"Drosch"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Request-Id").size(), 36u);
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_FALSE(r.has("Server"));
  // The access log wrote the request's line.
  EXPECT_TRUE(service.waitForStdout(" | GET | /v1/ansprechpartner/1 | -\n"));

  // An interrupt ends the process at once.
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 128 + SIGINT);
}

TEST(Startup, PortTakenEndsWithTheFatalLineAndStatus1) {
  std::vector<std::string> env = environmentFor("startup_port_taken");
  ChildProcess first(ANSP_BINARY, env);
  // Both processes want port 3000. Waiting for the first one's banner settles which of them holds
  // it before the second starts.
  ASSERT_TRUE(first.waitForStdout("└")) << first.stderrText();
  ChildProcess second(ANSP_BINARY, env);
  // Waiting for the exit first means the second process has finished writing before its output is
  // examined.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.stdoutText().find("┌"), std::string::npos) << "no banner";
  std::string err = second.stderrText();
  // regex_match has to cover the whole text, so a second line on standard error would fail the
  // test too. The system's reason is left open.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to listen: [^\n]+\n)")))
      << err;
}

}  // namespace
