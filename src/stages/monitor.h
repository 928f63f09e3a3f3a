// Placeholder: this stage passes every request on to next.
#pragma once

#include "http/router.h"

namespace stages {

http::RequestHandler monitor();

}  // namespace stages
