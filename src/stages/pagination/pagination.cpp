/*
 * Awaits the rest of the chain, then inspects the error it returned: a pagination signal is
 * swapped for headers, any other error passes through unchanged.
 */
#include "stages/pagination/pagination.h"

#include <string>

#include "utils/pagination/pagination.h"

namespace stages {

http::Task AddPaginationParams(http::RequestContext& ctx) {
  http::Error result = co_await ctx.next();
  // An empty Error means success, so there is no signal to look for.
  if (!result) co_return result;
  using utils::pagination::KeysetPaginationError;
  using utils::pagination::OffsetPaginationError;
  // Offset is tested first and returns, so an error holding both kinds gets no key headers.
  if (const auto* offset = result.find<OffsetPaginationError>()) {
    ctx.append("X-Page", {std::to_string(offset->Page)});
    ctx.append("X-Pages", {std::to_string(offset->Pages)});
    ctx.append("X-Next-Page", {std::to_string(offset->NextPage)});
    ctx.append("X-Last-Page", {std::to_string(offset->LastPage)});
    co_return http::Error{};
  }
  if (const auto* keyset = result.find<KeysetPaginationError>()) {
    ctx.append("X-Key", {std::to_string(keyset->Key)});
    ctx.append("X-Previous-Key", {std::to_string(keyset->PreviousKey)});
    ctx.append("X-Next-Key", {std::to_string(keyset->NextKey)});
    co_return http::Error{};
  }
  co_return result;
}

}  // namespace stages
