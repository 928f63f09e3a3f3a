/*
 * Starts a program with its output going to two temporary files and follows it by polling. The
 * constructor prepares everything that allocates, forks, and holds the child at a pipe until any
 * network link is in place; only then does the child exec. Afterwards status_ is the shared state:
 * it stays -1 until waitForStdout() or wait() reaps the child, and signal() and the destructor
 * consult it before they touch the pid.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>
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
  // mkstemp writes the chosen name into pattern and creates the file, so the name stays reserved
  // after the descriptor is closed.
  int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

// The test's environment with the entries of env added or replaced; "NAME=" removes NAME.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : env) {
    std::string name = entry.substr(0, entry.find('='));
    // "TERM=" is one character longer than its name, so it erases TERM. Later entries win over
    // earlier ones, so a list may set a variable and then remove it.
    if (entry.size() == name.size() + 1) {
      vars.erase(name);
    } else {
      vars[name] = entry;
    }
  }
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& env, const Network* network) {
  stdoutPath_ = tempFile("out");
  stderrPath_ = tempFile("err");
  std::vector<std::string> envEntries = mergedEnvironment(env);
  if (network != nullptr) {
    // Inside its namespace: the inner veth end becomes eth0 at the fixed address, then the program.
    std::string inner = network->veth + "i";
    // The script runs only after the parent has moved the inner end over. The closing exec
    // replaces the shell, so pid_ is the program itself and signals reach it directly.
    std::string script = "ip link set lo up && ip link set " + inner + " name eth0 && ip link set eth0 address " +
                         network->mac + " && ip addr add " + network->address + "/24 dev eth0 && ip link set eth0 up && exec \"$@\"";
    // "lab" becomes the shell's $0, which leaves the original argv as "$@".
    argv.insert(argv.begin(), {"/bin/sh", "-c", script, "lab"});
  }
  // These pointers refer into argv and envEntries, which must not change until exec. They are
  // built before the fork because the child must not allocate.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : envEntries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child reports on ready that its namespace exists; the parent answers on go once the link
  // is attached. Close-on-exec keeps both pipes out of the started program.
  int ready[2], go[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int out = open(stdoutPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int err = open(stderrPath_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    // Only system calls from here to exec: the test may run threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // 'k' also stands for a child that needs no namespace; 'x' means unshare failed, and the child
    // then exits with 126.
    char byte = network != nullptr && unshare(CLONE_NEWNET) != 0 ? 'x' : 'k';
    [[maybe_unused]] ssize_t w = ::write(ready[1], &byte, 1);
    if (byte == 'x' || ::read(go[0], &byte, 1) != 1) _exit(126);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    dup2(devnull, STDIN_FILENO);
    // execve does not search PATH, so without a network argv[0] must be a path.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(devnull);
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  // If the child dies before reporting, the read gives 0 bytes instead of blocking, since the
  // parent has closed its own write end.
  bool ok = ::read(ready[0], &byte, 1) == 1 && byte == 'k';
  if (ok && network != nullptr) {
    std::string pid = std::to_string(pid_);
    // The order matters: the pair is made in this namespace, the inner end moves into the
    // namespace of the child's pid, and the outer end joins the bridge.
    ok = run("ip link add " + network->veth + " type veth peer name " + network->veth + "i") &&
         run("ip link set " + network->veth + "i netns " + pid) &&
         run("ip link set " + network->veth + " master " + network->bridge + " up");
  }
  if (ok) [[maybe_unused]] ssize_t w = ::write(go[1], "g", 1);
  ::close(ready[0]);
  ::close(go[1]);
}

ChildProcess::~ChildProcess() {
  // Once the child is reaped its pid may belong to another process, so it is killed only while
  // status_ is unset.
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
    // The text is checked before the status, so output of a child that has already ended is still
    // found.
    if (stdoutText().find(needle) != std::string::npos) return true;
    if (status_ >= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // A child killed by signal 9 gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The child may have written between the last read and its exit, so the file is read once
      // more.
      return stdoutText().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A status stored earlier is returned at once; after a time-out the call can be repeated.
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
  // The two empty entries remove NO_COLOR and TERM from the inherited environment.
  return {"DB_HOST=127.0.0.1", "DB_PORT=" + std::to_string(dbPort), "DB_PASSWORD=" + password,
          "DB_NAME=" + dbname, "DB_USER=tivor", "NO_COLOR=", "TERM="};
}

}  // namespace testing_support
