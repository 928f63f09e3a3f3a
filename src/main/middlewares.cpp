#include "main/middlewares.h"

#include <memory>

#include "stages/access_log/access_log.h"
#include "stages/compress/compress.h"
#include "stages/cors.h"
#include "stages/idempotency/idempotency.h"
#include "stages/idempotency/key_lock_table.h"
#include "stages/idempotency/redis/redis_sentinel.h"
#include "stages/idempotency/redis/redis_store.h"
#include "stages/idempotency/store.h"
#include "stages/monitor/monitor.h"
#include "stages/pagination/pagination.h"
#include "stages/pprof/pprof.h"
#include "stages/recover.h"
#include "stages/request_id.h"
#include "stages/security_headers.h"
#include "stages/skip.h"

namespace main_ {
namespace {

// Where the loops' Redis connections go: the sentinels' primary, or the fixed server.
stages::RedisLocate locateRedis(const stages::RedisEndpoint& setting) {
  if (!setting.viaSentinels()) return stages::fixedEndpoint(setting);
  return [setting](stages::RedisEndpoint& primary) { return stages::locatePrimary(setting, primary); };
}

// The replay stage over the Redis that settings name, else over its own store.
http::RequestHandler idempotencyStage(const ChainSettings& settings) {
  if (settings.redis) {
    auto redis = std::make_shared<stages::RedisIdempotency>(*settings.redis, stages::RedisIdempotencySettings{},
                                                            locateRedis(*settings.redis));
    return stages::idempotency(stages::IdempotencySettings{}, std::make_shared<stages::RedisAnswerStore>(redis),
                               std::make_shared<stages::RedisKeyLocker>(redis));
  }
  stages::AnswerStoreSettings store;
  store.maxTotalBytes = settings.idempotencyStoreBytes;
  return stages::idempotency(stages::IdempotencySettings{}, std::make_shared<stages::AnswerStore>(store),
                             std::make_shared<stages::KeyLockTable>());
}

}  // namespace

void RegisterMiddlewares(http::App& application, const ChainSettings& settings) {
  stages::AccessLogSettings accessLogSettings;
  accessLogSettings.colors = settings.logColors;
  stages::MonitorSettings monitorSettings;
  monitorSettings.procRoot = settings.procRoot;
  // 1. First, so that every answer behind it, errors included, carries its id.
  application.use(stages::requestId());
  // 2. Works after next: compresses the finished answer, error pages included.
  application.use(stages::compress());
  // 3. Set before next, so that every answer below carries them.
  application.use(stages::securityHeaders());
  // 4. Answers preflights itself, before anything is stored or logged.
  application.use(stages::cors());
  // 5. Replays stored answers; stores what the access log below answered.
  application.use(idempotencyStage(settings));
  // 6. Turns every error from below into an answer and logs one line.
  application.use(stages::accessLog(accessLogSettings));
  // 7. Behind the log, so monitor requests are logged.
  application.use("/dbg/monitor", stages::monitor(monitorSettings));
  // 8. Behind the log as well; answers everything under /debug/pprof.
  application.use(stages::profiling());
  // 9. Guards only what follows: pagination and the route handlers.
  application.use(stages::recover());
  // 10. GET only: a pagination signal from a handler becomes headers.
  application.use(stages::skip([](const http::RequestContext& ctx) { return ctx.method() != "GET"; },
                               stages::AddPaginationParams));
}

}  // namespace main_
