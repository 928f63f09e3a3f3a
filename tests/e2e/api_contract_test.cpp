// The real binary on port 3000 against a test database, checked against docs/openapi.yaml
// by the contract test in tests/api (node, ajv): every documented operation and answer, and
// no route the document leaves out.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/shell.h"

namespace {

using testing_support::shellQuote;

TEST(ApiContract, EveryAnswerOfTheRunningServiceMatchesTheDocument) {
  if (!testing_support::haveProgram("node") || !testing_support::haveProgram("npm")) {
    GTEST_SKIP() << "skipped: node and npm are needed (Debian packages nodejs, npm)";
  }
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase("api_contract");
  testing_support::ChildProcess service(
      ANSP_BINARY, testing_support::serviceEnvironment(pg.port(), pg.password(), "api_contract"));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();

  std::string source = ANSP_SOURCE_DIR;
  std::string build = std::filesystem::path(ANSP_BINARY).parent_path().string();
  testing_support::ShellResult r = testing_support::runShell(
      "node " + shellQuote(source + "/tests/api/contract.test.js") + " " + shellQuote(build) + " " +
      shellQuote(source + "/docs/openapi.yaml") + " 3000");
  EXPECT_EQ(r.status, 0) << r.output;
  if (r.status == 0) std::cout << r.output;
}

}  // namespace
