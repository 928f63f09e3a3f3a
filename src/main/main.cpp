// The service's entry point: start-up in its fixed order, then serve until the
// listener fails.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "http/app.h"
#include "http/banner.h"
#include "http/logger.h"
#include "main/environment.h"
#include "main/memory_release_hook.h"
#include "main/middlewares.h"
#include "main/settings.h"
#include "model/table.h"
#include "persistence/client_environment.h"
#include "persistence/database.h"
#include "persistence/migrate.h"
#include "persistence/seed.h"
#include "routers/ansprechpartner/ansprechpartner.h"
#include "stages/monitor/stats.h"

namespace {

// "YYYY/MM/DD HH:MM:SS <text>" on standard error.
void fatalLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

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

// libpq reads many PostgreSQL variables by itself, in ways of its own; once
// they are in the snapshot the persistence layer decides, so they go. Before
// any thread exists, so nothing reads the environment meanwhile.
void keepLibpqFromTheEnvironment() {
  for (const char* name : persistence::kLibpqVariables) unsetenv(name);
}

}  // namespace

int main() {
  keepStandardDescriptors();
  raiseOpenFilesLimit();
  main_::installMemoryReleaseHook();
  // The one reading of the environment; everything below takes values from it.
  const main_::Environment environment = main_::Environment::fromProcess();
  const bool colors =
      http::colorWanted(isatty(STDOUT_FILENO) == 1, environment.get("TERM"), environment.get("NO_COLOR"));
  // 1. The service logger: standard output, empty options.
  http::Logger logger(stdout);
  // 2. The connection text from the settings.
  main_::DatabaseSettings settings;
  if (http::Error e = main_::settingsFromEnvironment(
          [&environment](const char* name) { return environment.get(name); }, settings)) {
    std::fprintf(stderr, "panic: %s\n", e.text().c_str());
    return 2;
  }
  std::string dsn = main_::connectionString(settings);
  const persistence::ClientEnvironment clientEnvironment = persistence::ClientEnvironment::from(
      [&environment](const char* name) { return environment.get(name); });
  keepLibpqFromTheEnvironment();
  // 3.-5. Open the database, migrate, insert the sample (persistence).
  std::unique_ptr<persistence::Database> db;
  if (persistence::Error e =
          persistence::openDatabase(dsn, clientEnvironment, persistence::Log(), db)) {
    std::fprintf(stderr, "panic: %s\n\n", e.text().c_str());
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    return 2;
  }
  // Their outcome is logged by the persistence layer and does not stop start-up.
  (void)persistence::migrate(*db, model::ansprechpartnerTable());
  model::Ansprechpartner sample = persistence::sampleAnsprechpartner(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  (void)persistence::insertRecord(*db, sample);
  // 6. The HTTP application.
  http::App application;
  // 7. The chain of stages.
  main_::ChainSettings chain;
  chain.logColors = colors;
  chain.procRoot = stages::procRoot(environment.get("HOST_PROC"));
  main_::RegisterMiddlewares(application, chain);
  // 8. The contact-person routes.
  http::Group group = application.group("/v1/ansprechpartner");
  routers::RegisterAnsprechpartnerRouter(group, logger);
  // 9. Serve; 10. a returned error is fatal.
  http::Error error = application.listen(":3000", colors);
  fatalLine(error.text());
  return 1;
}
