// The request chain: the ten stages in their fixed order, each built with its
// default settings but for the two values start-up takes from the process's
// environment. Mounting is typed (http::App::use takes an http::RequestHandler),
// so an argument of any other kind does not compile and there is no
// invalid-handler stop to reach at start-up.
#pragma once

#include <optional>
#include <string>

#include "http/app.h"

namespace main_ {

// What the chain takes from start-up, read once from the environment by main.
struct ChainSettings {
  // Whether the access log colours its lines; unset: its own terminal test.
  std::optional<bool> logColors;
  // The monitor's proc root (HOST_PROC when set and not empty).
  std::string procRoot = "/proc";
  // The idempotent-replay stage (one over a store shared by several instances);
  // unset: the stage over its own in-process store.
  http::RequestHandler idempotency;
};

void RegisterMiddlewares(http::App& application, const ChainSettings& settings = {});

}  // namespace main_
