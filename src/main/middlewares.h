// The request chain: the ten stages in their fixed order.
#pragma once

#include "http/app.h"

namespace service {

void RegisterMiddlewares(http::App& application);

}  // namespace service
