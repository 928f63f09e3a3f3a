// The request chain: the ten stages in their fixed order, each built with its
// default settings. Mounting is typed (http::App::use takes an
// http::RequestHandler), so an argument of any other kind does not compile and
// there is no invalid-handler stop to reach at start-up.
#pragma once

#include "http/app.h"

namespace service {

void RegisterMiddlewares(http::App& application);

}  // namespace service
