// Pagination signals: error values that are no errors. A handler writes its page
// as usual and returns one of these instead of success; the pagination stage
// turns it into response headers.
#pragma once

#include <cstdint>
#include <string>

#include "http/errors.h"

namespace utils::pagination {

struct OffsetPaginationError final : http::ErrorValue {
  std::int64_t Page = 0;
  std::int64_t Pages = 0;
  std::int64_t NextPage = 0;
  std::int64_t LastPage = 0;

  OffsetPaginationError(std::int64_t page, std::int64_t pages, std::int64_t nextPage, std::int64_t lastPage)
      : Page(page), Pages(pages), NextPage(nextPage), LastPage(lastPage) {}
  std::string text() const override { return "Not an error, just for offsetbased pagination."; }
};

struct KeysetPaginationError final : http::ErrorValue {
  std::int64_t Key = 0;
  std::int64_t NextKey = 0;
  std::int64_t PreviousKey = 0;

  KeysetPaginationError(std::int64_t key, std::int64_t nextKey, std::int64_t previousKey)
      : Key(key), NextKey(nextKey), PreviousKey(previousKey) {}
  std::string text() const override { return "Not an error, just for Keysetbased pagination."; }
};

}  // namespace utils::pagination
