#include "main/database_startup.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace main_ {
namespace {

constexpr int kOpenFailed = 2;

// Owns one loaded module.
class LoadedModule {
 public:
  explicit LoadedModule(const char* name) : handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

void panic(const std::string& text) {
  std::fprintf(stderr, "panic: %s\n\n", text.c_str());
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
}

// The child's work: found next to the binary through its run path.
int childSteps(const persistence::StartupSteps& steps) {
  LoadedModule module(persistence::kStartupModule);
  if (module.handle() == nullptr) {
    panic(std::string("failed to load the database module: ") + dlerror());
    return kOpenFailed;
  }
  auto entry = reinterpret_cast<persistence::StartupEntry>(dlsym(module.handle(), persistence::kStartupEntry));
  if (entry == nullptr) {
    panic(std::string("failed to load the database module: ") + dlerror());
    return kOpenFailed;
  }
  std::string openError;
  if (!entry(&steps, &openError)) {
    panic(openError);
    return kOpenFailed;
  }
  return 0;
}

}  // namespace

int runDatabaseStartup(const persistence::StartupSteps& steps) {
  // Nothing buffered may be written twice, by the child and again by us.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    panic(std::string("failed to start the database steps: ") + std::strerror(errno));
    return kOpenFailed;
  }
  if (child == 0) {
    int status = childSteps(steps);
    std::fflush(nullptr);
    // Not exit(): the parent's atexit handlers and static destructors are its own.
    _exit(status);
  }
  // As long as the steps take: start-up always waited for them (the connection
  // settings bound the connection's wait).
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      panic(std::string("failed to wait for the database steps: ") + std::strerror(errno));
      return kOpenFailed;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 0 : kOpenFailed;
  panic("the database steps ended by signal " + std::to_string(WTERMSIG(status)));
  return kOpenFailed;
}

}  // namespace main_
