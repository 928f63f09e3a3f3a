// The profiling endpoints of the real binary: heap sampling is on however it
// was started (it needs no allocator variable), and the standard profile client shows our own function names.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::RawClient;

std::string run(const std::string& command) { return testing_support::runShell(command).output; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PprofService, RealBinarySamplesTheHeapAndNamesItsFunctions) {
#if !ANSP_PROFILING
  GTEST_SKIP() << "profiling is not built in";
#endif
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase("pprof_service");
  // Started without the allocator's sampling variable: the service samples in its own
  // hooks, so it neither needs the variable nor starts itself over to set it.
  std::vector<std::string> env =
      testing_support::serviceEnvironment(pg.port(), pg.password(), "pprof_service");
  env.push_back("TCMALLOC_SAMPLE_PARAMETER=");
  ChildProcess service(ANSP_BINARY, env);
  ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();
  std::string environ = readFile("/proc/" + std::to_string(service.pid()) + "/environ");
  EXPECT_EQ(environ.find("TCMALLOC_SAMPLE_PARAMETER="), std::string::npos);

  RawClient client(3000);
  testing_support::RawResponse cmdline =
      client.roundTrip("GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cmdline.body, ANSP_BINARY);
  testing_support::RawResponse heap =
      client.roundTrip("GET /debug/pprof/heap?debug=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(heap.status, 200);
  EXPECT_TRUE(heap.body.starts_with("heap profile: total ")) << heap.body;

  if (run("command -v go").empty()) GTEST_SKIP() << "no go tool";
  fs::path dir = fs::temp_directory_path() / ("ansp-pprof-e2e-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string d = dir.string();
  std::string out = run("HOME=" + d + " PPROF_TMPDIR=" + d + " GOCACHE=" + d +
                        "/cache go tool pprof -top 'http://127.0.0.1:3000/debug/pprof/threads'");
  fs::remove_all(dir);
  EXPECT_NE(out.find("http::server::EventLoop::run()"), std::string::npos) << out;
  EXPECT_NE(out.find("main"), std::string::npos) << out;

  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 128 + SIGINT);
}

}  // namespace
