#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempFile(const char* tag) {
  std::string pattern = std::string("/tmp/ansp-") + tag + "-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& env) {
  stdoutPath_ = tempFile("out");
  stderrPath_ = tempFile("err");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : env) {
    std::string name = entry.substr(0, entry.find('='));
    if (entry.size() == name.size() + 1) {
      vars.erase(name);
    } else {
      vars[name] = entry;
    }
  }
  std::vector<std::string> flat;
  for (auto& [name, entry] : vars) flat.push_back(entry);
  std::vector<char*> envp;
  for (std::string& entry : flat) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(stdoutPath_.c_str(), O_WRONLY | O_TRUNC);
    int err = open(stderrPath_.c_str(), O_WRONLY | O_TRUNC);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(stdoutPath_.c_str());
  unlink(stderrPath_.c_str());
}

std::string ChildProcess::stdoutText() const { return readFile(stdoutPath_); }
std::string ChildProcess::stderrText() const { return readFile(stderrPath_); }

bool ChildProcess::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdoutText().find(needle) != std::string::npos) return true;
    if (status_ >= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return stdoutText().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::signal(int sig) {
  if (status_ < 0) kill(pid_, sig);
}

std::vector<std::string> serviceEnvironment(int dbPort, const std::string& password, const std::string& dbname) {
  return {"DB_HOST=127.0.0.1", "DB_PORT=" + std::to_string(dbPort), "DB_PASSWORD=" + password,
          "DB_NAME=" + dbname, "DB_USER=tivor", "NO_COLOR=", "TERM="};
}

}  // namespace testing_support
