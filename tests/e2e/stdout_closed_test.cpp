// The real binary started with standard output closed: descriptor 1 is free for
// the first file the process opens, and no line meant for standard output may
// ever reach a client's connection (or the database's).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"

namespace {

using testing_support::RawClient;
using testing_support::RawResponse;
using testing_support::request;
using testing_support::sharedPostgres;

constexpr std::string_view kFirst = R"({"id":1,"firstname":"Ilvana","lastname":"Drosch"})";

pid_t startWithoutStdout(const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  ::close(1);
  // Its failed log writes are reported on standard error; keep them out of the test's output.
  int null = ::open("/dev/null", O_WRONLY);
  dup2(null, 2);
  ::close(null);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(ANSP_BINARY), nullptr};
  execve(ANSP_BINARY, argv, envp.data());
  _exit(127);
}

bool serving() {
  RawClient client(3000);
  return client.connected() &&
         client.roundTrip(request("GET", "/v1/ansprechpartner/1")).status == 200;
}

TEST(StdoutClosed, AnswersStayWholeWhenTheServiceHasNoStandardOutput) {
  sharedPostgres().createDatabase("stdout_closed");
  std::vector<std::string> env = testing_support::serviceEnvironment(
      sharedPostgres().port(), sharedPostgres().password(), "stdout_closed");
  env.push_back("PATH=/usr/bin:/bin");
  pid_t pid = startWithoutStdout(env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!serving() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(serving());
  for (int c = 0; c < 20; ++c) {
    RawClient client(3000);
    for (int i = 0; i < 20; ++i) {
      RawResponse r = client.roundTrip(request("GET", "/v1/ansprechpartner/1"));
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.body, kFirst);
    }
    // Nothing follows the answers on the connection.
    client.send(request("GET", "/v1/ansprechpartner/1", {{"Connection", "close"}}));
    std::string rest = client.readAll(std::chrono::seconds(2));
    EXPECT_EQ(rest.find("HTTP/1.1", 1), std::string::npos) << rest;
    EXPECT_EQ(rest.find(" | "), std::string::npos) << rest;
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the service ended";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace
