// Test-only server for the browser checks: the production chain and routes on a
// free loopback port, no database. Prints the port as the first line of standard
// output (access-log lines follow) and serves until it is killed.
#include <cstdio>

#include "http/app.h"
#include "http/server/server.h"
#include "support/test_server.h"

int main() {
  http::App app;
  testing_support::buildServiceApp(app);
  http::Server server(app);
  if (http::Error e = server.bind("127.0.0.1:0")) {
    std::fprintf(stderr, "monitor_server: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  http::Error e = server.serve();
  std::fprintf(stderr, "monitor_server: %s\n", e.text().c_str());
  return 1;
}
