// Stage 10, after `next`: turns a returned pagination signal (utils/pagination:
// one that a handler returned, or an error that wraps one) into X-Page/X-Pages/...
// headers and success. Keeps no state.
#pragma once

#include "http/request_context.h"

namespace stages {

http::Task AddPaginationParams(http::RequestContext& ctx);

}  // namespace stages
