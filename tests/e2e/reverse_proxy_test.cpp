// The reverse-proxy example of the README (deploy/nginx/ansprechpartner.conf), run by Debian's
// nginx in front of the real binary: only the listen addresses, the certificate, the log
// directory, the operators' network (127.0.0.2 here) and a shorter header time-out are put in
// for the test. TLS, the operator-only monitor and profiles, rate limits, the request id passed
// through and a slow client dropped by the time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWholeFile;
using testing_support::runShell;
using testing_support::shellQuote;
using testing_support::ShellResult;
using testing_support::writeWholeFile;

// Replaces the one occurrence of from; fails the test when the example no longer has it.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the example lost: " << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << "the example has twice: " << from;
  text.replace(at, from.size(), to);
}

const char* kNginx = "/usr/sbin/nginx";

class ReverseProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kNginx) || !testing_support::haveProgram("openssl") ||
        !testing_support::haveProgram("curl")) {
      GTEST_SKIP() << "skipped: needs nginx, openssl and curl (Debian packages nginx-light, openssl, curl)";
    }
    char pattern[] = "/tmp/ansp-proxy-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tlsPort_ = testing_support::freeLoopbackPort();
    httpPort_ = testing_support::freeLoopbackPort();
    ShellResult cert = runShell("cd " + shellQuote(dir_) +
                                " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout key.pem"
                                " -out cert.pem -subj /CN=api.example.org -addext subjectAltName=DNS:api.example.org");
    ASSERT_EQ(cert.status, 0) << cert.output;
    writeConfig();
  }
  void TearDown() override {
    nginx_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void writeConfig() {
    std::string site = readWholeFile(fs::path(ANSP_SOURCE_DIR) / "deploy/nginx/ansprechpartner.conf");
    replaceOnce(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(httpPort_) + ";");
    replaceOnce(site, "listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl http2;");
    replaceOnce(site, "/etc/ssl/certs/api.example.org.pem", (dir_ / "cert.pem").string());
    replaceOnce(site, "/etc/ssl/private/api.example.org.key", (dir_ / "key.pem").string());
    replaceOnce(site, "/var/log/nginx/ansprechpartner.access.log", (dir_ / "access.log").string());
    replaceOnce(site, "/var/log/nginx/ansprechpartner.error.log", (dir_ / "error.log").string());
    replaceOnce(site, "allow 192.0.2.0/24;", "allow 127.0.0.2;");
    replaceOnce(site, "client_header_timeout 10s;", "client_header_timeout 1s;");
    writeWholeFile(dir_ / "ansprechpartner.conf", site);
    std::string d = dir_.string();
    writeWholeFile(dir_ / "nginx.conf",
              "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                  "/main-error.log warn;\nevents { worker_connections 512; }\nhttp {\n"
                  "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                  "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                  "  scgi_temp_path " + d + "/scgi;\n  access_log off;\n  include " + d +
                  "/ansprechpartner.conf;\n}\n");
    writeWholeFile(dir_ / "run-nginx", "#!/bin/sh\nexec " + std::string(kNginx) + " -p " + d + " -c " + d + "/nginx.conf\n");
    fs::permissions(dir_ / "run-nginx", fs::perms::owner_all);
  }

  void startNginx() {
    ShellResult syntax = runShell(std::string(kNginx) + " -t -p " + dir_.string() + " -c " + (dir_ / "nginx.conf").string());
    ASSERT_EQ(syntax.status, 0) << syntax.output;
    nginx_ = std::make_unique<testing_support::ChildProcess>((dir_ / "run-nginx").string(), std::vector<std::string>{});
    for (int i = 0; i < 100; ++i) {
      if (testing_support::RawClient(tlsPort_).connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "nginx did not start: " << nginx_->stderrText() << readWholeFile(dir_ / "main-error.log");
  }

  // "<status> <body>" of one request through the proxy over TLS.
  std::string get(const std::string& path, const std::string& options = "") const {
    std::string port = std::to_string(tlsPort_);
    ShellResult r = runShell("curl -sS --max-time 10 --cacert " + shellQuote((dir_ / "cert.pem").string()) +
                             " --resolve api.example.org:" + port + ":127.0.0.1 -w ' %{http_code}' " + options +
                             " " + shellQuote("https://api.example.org:" + port + path));
    std::size_t cut = r.output.rfind(' ');
    return r.output.substr(cut + 1) + " " + r.output.substr(0, cut);
  }

  fs::path dir_;
  int tlsPort_ = 0;
  int httpPort_ = 0;
  std::unique_ptr<testing_support::ChildProcess> nginx_;
};

TEST_F(ReverseProxy, ExampleConfigGuardsTheService) {
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase("reverse_proxy");
  testing_support::ChildProcess service(
      ANSP_BINARY, testing_support::serviceEnvironment(pg.port(), pg.password(), "reverse_proxy"));
  ASSERT_TRUE(service.waitForStdout("└")) << service.stderrText();
  startNginx();

  // The health probe, with the client's request id passed through and logged by both.
  EXPECT_EQ(get("/v1/ansprechpartner/1", "-H 'X-Request-Id: probe-1' -D " + shellQuote((dir_ / "head").string())),
            R"(200 {"id":1,"firstname":"Ilvana","lastname":"Drosch"})");
  EXPECT_NE(readWholeFile(dir_ / "head").find("x-request-id: probe-1"), std::string::npos) << readWholeFile(dir_ / "head");

  // Monitor and profiles: refused to everyone but the operators' address, in any letter case.
  for (const char* path : {"/dbg/monitor", "/DBG/MONITOR", "/Dbg/monitor/x", "/debug/pprof/", "/debug/pprof/heap", "/DEBUG/PPROF/"}) {
    EXPECT_EQ(get(path).substr(0, 4), "403 ") << path;
  }
  EXPECT_EQ(get("/dbg/monitor", "--interface 127.0.0.2 -H 'Accept: application/json'").substr(0, 12), "200 {\"pid\":{");
  EXPECT_EQ(get("/debug/pprof/", "--interface 127.0.0.2").substr(0, 4), "200 ");

  // Plain HTTP is sent to TLS.
  ShellResult redirect = runShell("curl -sS --max-time 10 -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: api.example.org' "
                                  "http://127.0.0.1:" + std::to_string(httpPort_) + "/v1/ansprechpartner/1");
  EXPECT_EQ(redirect.output, "301 https://api.example.org/v1/ansprechpartner/1");

  // A slow client: connected, sending nothing, dropped after the header time-out (1 s here).
  testing_support::RawClient idle(tlsPort_);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer(std::chrono::seconds(8)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(800));

  // A burst beyond the rate limit: the excess is refused with 429, the rest served.
  std::string urls;
  std::string port = std::to_string(tlsPort_);
  for (int i = 0; i < 250; ++i) urls += " -o /dev/null https://api.example.org:" + port + "/v1/ansprechpartner/all";
  ShellResult burst = runShell("curl -s --max-time 30 --cacert " + shellQuote((dir_ / "cert.pem").string()) +
                               " --resolve api.example.org:" + port + ":127.0.0.1 -w '%{http_code}\\n'" + urls);
  int ok = 0;
  int limited = 0;
  std::stringstream codes(burst.output);
  for (std::string code; std::getline(codes, code);) {
    ok += code == "200";
    limited += code == "429";
  }
  EXPECT_GE(ok, 90) << burst.output;
  EXPECT_GE(limited, 1) << burst.output;
  EXPECT_EQ(ok + limited, 250) << burst.output;

  EXPECT_NE(readWholeFile(dir_ / "access.log").find("id=probe-1"), std::string::npos) << readWholeFile(dir_ / "access.log");
}

// The README shows a part of this file: each of its lines stands in the file, in the same order.
TEST(ReverseProxyExample, TheReadmeQuotesTheTestedFile) {
  std::string readme = readWholeFile(fs::path(ANSP_SOURCE_DIR) / "README.md");
  std::string site = readWholeFile(fs::path(ANSP_SOURCE_DIR) / "deploy/nginx/ansprechpartner.conf");
  std::size_t begin = readme.find("```nginx\n");
  ASSERT_NE(begin, std::string::npos);
  std::size_t end = readme.find("```\n", begin + 9);
  ASSERT_NE(end, std::string::npos);
  std::stringstream quoted(readme.substr(begin + 9, end - begin - 9));
  std::size_t at = 0;
  int lines = 0;
  for (std::string line; std::getline(quoted, line);) {
    if (line.empty() || line == "}") continue;
    std::size_t found = site.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "not in the file (in this order): " << line;
    at = found + line.size();
    ++lines;
  }
  EXPECT_GT(lines, 10);
}

}  // namespace
