// The service's entry point: start-up in its fixed order, then serve until the
// listener fails (or, with DRAIN_SECONDS, until a drain after SIGTERM/SIGINT/SIGHUP).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>

#include "http/app.h"
#include "http/banner.h"
#include "http/logger.h"
#include "http/server/server.h"
#include "main/database_startup.h"
#include "main/drain.h"
#include "main/environment.h"
#include "main/memory_release_hook.h"
#include "main/middlewares.h"
#include "main/settings.h"
#include "routers/ansprechpartner/ansprechpartner.h"
#include "stages/idempotency/redis/redis_start_check.h"

namespace {

// Many keep-alive clients need many descriptors.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A standard descriptor that was closed at start is reopened on /dev/null, so the
// first file the service opens never becomes its standard output by accident.
void keepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace

int main() {
  keepStandardDescriptors();
  raiseOpenFilesLimit();
  main_::installMemoryReleaseHook();
  // The one reading of the environment; everything below takes values from it.
  const main_::Environment environment = main_::Environment::fromProcess();
  const main_::Getenv lookup = [&environment](const char* name) { return environment.get(name); };
  // Every setting, read before any thread starts: draining blocks its signals in
  // every thread.
  main_::Settings settings;
  if (http::Error e = main_::readSettings(lookup, isatty(STDOUT_FILENO) == 1, settings)) {
    std::fprintf(stderr, "panic: %s\n", e.text().c_str());
    return 2;
  }
  std::optional<main_::Drain> drain;
  if (settings.drain) drain.emplace(*settings.drain);
  // 1. The service logger: standard output, empty options.
  http::Logger logger(stdout);
  // 2. The connection text from the settings.
  std::string dsn = main_::connectionString(settings.database);
  // 3.-5. Open the database, migrate, insert the sample (persistence), in a
  // child process of their own; their outcome is logged there, and only a
  // failed open stops start-up.
  // Held until the process ends: the pool's idle connections stay open.
  main_::DatabaseConnections databaseConnections;
  if (int status = main_::runDatabaseStartup({.settings = dsn,
                                              .lookup = &lookup,
                                              .openAt = std::source_location::current(),
                                              .migrateAt = std::source_location::current(),
                                              .insertAt = std::source_location::current()},
                                             databaseConnections)) {
    return status;
  }
  // 6. The HTTP application.
  http::App application;
  // 7. The chain of stages. Redis need not be up yet: until it is, requests
  // that need it get error answers. A Redis that refuses the setting for good
  // stops start-up, as a database that cannot be opened does.
  if (settings.chain.redis) {
    stages::RedisStartCheck check = stages::checkRedisAtStart(*settings.chain.redis);
    if (check.refused) {
      std::fprintf(stderr, "panic: %s\n", check.refused.text().c_str());
      return 2;
    }
    if (!check.notice.empty()) std::fprintf(stderr, "%s\n", check.notice.c_str());
  }
  main_::RegisterMiddlewares(application, settings.chain);
  // 8. The contact-person routes.
  http::Group group = application.group("/v1/ansprechpartner");
  routers::RegisterAnsprechpartnerRouter(group, logger);
  // 9. Serve: bind, banner, serve (watching for the drain signals when draining
  // is on); 10. a returned error is fatal.
  http::Server server(application);
  if (http::Error e = server.bind(":3000")) {
    main_::stderrLine(e.text());
    return 1;
  }
  std::string banner =
      http::bannerText(server.port(), application.handlerCount(), static_cast<int>(getpid()), settings.colors);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  if (drain) {
    if (http::Error e = drain->watch(server)) {
      main_::stderrLine(e.text());
      return 1;
    }
  }
  http::Error error = server.serve();
  if (!drain || !drain->requested()) {
    main_::stderrLine(error.text());
    return 1;
  }
  drain->finish(server);
  // Workers of connections still open at the limit are not waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}
