// The real binary on port 3000 against a test database, checked against docs/openapi.yaml
// by the node tests in tests/api: the contract test (ajv: every documented operation and
// answer, and no route the document leaves out), and the same traffic through a validating
// proxy (prism with --errors), which must find no violation.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/shell.h"

namespace {

using testing_support::shellQuote;

// Runs tests/api/<script> against a fresh service on port 3000 with its own database.
void runAgainstService(const std::string& script, const std::string& database) {
  if (!testing_support::haveProgram("node") || !testing_support::haveProgram("npm")) {
    GTEST_SKIP() << "skipped: node and npm are needed (Debian packages nodejs, npm)";
  }
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase(database);
  testing_support::ChildProcess service(
      ANSP_BINARY, testing_support::serviceEnvironment(pg.port(), pg.password(), database));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();

  std::string source = ANSP_SOURCE_DIR;
  std::string build = std::filesystem::path(ANSP_BINARY).parent_path().string();
  testing_support::ShellResult r = testing_support::runShell(
      "node " + shellQuote(source + "/tests/api/" + script) + " " + shellQuote(build) + " " +
      shellQuote(source + "/docs/openapi.yaml") + " 3000");
  EXPECT_EQ(r.status, 0) << r.output;
  if (r.status == 0) std::cout << r.output;
}

TEST(ApiContract, EveryAnswerOfTheRunningServiceMatchesTheDocument) {
  runAgainstService("contract.test.js", "api_contract");
}

TEST(ApiContract, AValidatingProxyFindsNoViolation) {
  runAgainstService("prism_contract.test.js", "api_contract_proxy");
}

}  // namespace
