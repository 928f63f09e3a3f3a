// The request chain: the ten stages in their fixed order, each built with its
// default settings but for what start-up read from the process's environment
// (ChainSettings, settings.h). Mounting is typed (http::App::use takes an
// http::RequestHandler), so an argument of any other kind does not compile and
// there is no invalid-handler stop to reach at start-up.
#pragma once

#include "http/app.h"
#include "main/settings.h"

namespace main_ {

void RegisterMiddlewares(http::App& application, const ChainSettings& settings = {});

}  // namespace main_
