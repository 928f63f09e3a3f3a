/*
 * Registers the middlewares, then the routes under /v1/ansprechpartner.
 */
#include <cstdio>

#include "http/logger.h"
#include "main/middlewares.h"
#include "routers/ansprechpartner/ansprechpartner.h"
#include "support/test_server.h"

namespace testing_support {

void buildServiceApp(http::App& app) {
  // Static, so it outlives this call and is shared by later ones.
  static http::Logger logger(stdout);
  main_::RegisterMiddlewares(app);
  http::Group group = app.group("/v1/ansprechpartner");
  routers::RegisterAnsprechpartnerRouter(group, logger);
}

}  // namespace testing_support
