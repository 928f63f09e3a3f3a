#include "main/database_startup.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "main/database_module_bytes.h"

namespace main_ {
namespace {

constexpr int kOpenFailed = 2;
// The name the module's anonymous file shows in the child's /proc/<pid>/maps.
constexpr const char* kModuleFile = "libansp_database.so";
// The pool keeps at most two idle connections; room for more.
constexpr std::size_t kMaxSockets = 8;

// Owns one loaded module.
class LoadedModule {
 public:
  explicit LoadedModule(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  LoadedModule(LoadedModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  LoadedModule& operator=(LoadedModule&&) = delete;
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

// A one-byte message with room for kMaxSockets descriptors.
struct SocketsMessage {
  SocketsMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  SocketsMessage(const SocketsMessage&) = delete;
  SocketsMessage& operator=(const SocketsMessage&) = delete;

  char byte = 0;
  iovec data{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSockets)]{};
  msghdr message{};
};

// One message on channel carrying the descriptors.
void sendSockets(int channel, const std::vector<int>& sockets) {
  std::size_t count = std::min(sockets.size(), kMaxSockets);
  if (count == 0) return;
  SocketsMessage m;
  msghdr& message = m.message;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(header), sockets.data(), sizeof(int) * count);
  // Without them the connections close with the child; start-up goes on.
  (void)sendmsg(channel, &message, MSG_NOSIGNAL);
}

// The descriptors of the message the child left, if any (it has ended: no wait).
void receiveSockets(int channel, DatabaseConnections& out) {
  SocketsMessage m;
  msghdr& message = m.message;
  if (recvmsg(channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0) return;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      out.adopt(fd);
    }
  }
}

// Owns the two ends of the channel.
class Channel {
 public:
  Channel() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_) != 0) ends_[0] = ends_[1] = -1;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    for (int fd : ends_) {
      if (fd >= 0) close(fd);
    }
  }
  int ours() const { return ends_[0]; }
  int theirs() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

// Owns a descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The module from the bytes the binary carries: written to an anonymous file in
// memory, which the loader opens by its path under /proc/self/fd.
std::optional<LoadedModule> loadModule(std::string& error) {
  Descriptor file(memfd_create(kModuleFile, MFD_CLOEXEC));
  if (file.get() < 0) {
    error = systemError("memfd_create");
    return std::nullopt;
  }
  std::span<const unsigned char> bytes = databaseModuleBytes();
  while (!bytes.empty()) {
    ssize_t n = write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = systemError("writing the module");
      return std::nullopt;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  std::string path = "/proc/self/fd/" + std::to_string(file.get());
  LoadedModule module(path.c_str());
  if (module.handle() == nullptr) {
    error = dlerror();
    return std::nullopt;
  }
  return std::optional<LoadedModule>(std::in_place, std::move(module));
}

// The child's work.
int childSteps(const DatabaseSteps& steps, int channel) {
  std::string loadError;
  std::optional<LoadedModule> module = loadModule(loadError);
  if (!module) {
    panic("failed to load the database module: " + loadError);
    return kOpenFailed;
  }
  auto entry = reinterpret_cast<DatabaseEntry>(dlsym(module->handle(), kDatabaseEntry));
  if (entry == nullptr) {
    panic(std::string("failed to load the database module: ") + dlerror());
    return kOpenFailed;
  }
  std::string openError;
  std::vector<int> sockets;
  if (!entry(&steps, &sockets, &openError)) {
    panic(openError);
    return kOpenFailed;
  }
  sendSockets(channel, sockets);
  return 0;
}

}  // namespace

DatabaseConnections::~DatabaseConnections() {
  for (int fd : fds_) close(fd);
}

int runDatabaseStartup(const DatabaseSteps& steps, DatabaseConnections& connections) {
  Channel channel;
  // Nothing buffered may be written twice, by the child and again by us.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    panic(std::string("failed to start the database steps: ") + std::strerror(errno));
    return kOpenFailed;
  }
  if (child == 0) {
    int status = childSteps(steps, channel.theirs());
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
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    receiveSockets(channel.ours(), connections);
    return 0;
  }
  if (WIFEXITED(status)) return kOpenFailed;
  panic("the database steps ended by signal " + std::to_string(WTERMSIG(status)));
  return kOpenFailed;
}

}  // namespace main_
