/*
 * Checks the two pagination signals, which travel as http::Error values: their fixed texts, the
 * order of their constructor arguments, and finding them by type inside wrapped errors.
 */
#include "utils/pagination/pagination.h"

#include <gtest/gtest.h>

namespace {

using utils::pagination::KeysetPaginationError;
using utils::pagination::OffsetPaginationError;

TEST(PaginationSignals, TextsAreFixedWhateverTheFields) {
  // Plausible, zero and negative fields must all give the same text.
  const std::pair<http::Error, std::string> rows[] = {
      {http::makeErrorOf<OffsetPaginationError>(2, 5, 3, 5),
       "Not an error, just for offsetbased pagination."},
      {http::makeErrorOf<OffsetPaginationError>(-1, 0, 0, -7),
       "Not an error, just for offsetbased pagination."},
      {http::makeErrorOf<KeysetPaginationError>(10, 11, 9),
       "Not an error, just for Keysetbased pagination."},
      {http::makeErrorOf<KeysetPaginationError>(0, 0, 0),
       "Not an error, just for Keysetbased pagination."},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.text(), text);
}

TEST(PaginationSignals, FieldsInDeclaredOrder) {
  // Each argument differs, so two swapped fields would fail the test.
  OffsetPaginationError offset(1, 2, 3, 4);
  EXPECT_EQ(offset.Page, 1);
  EXPECT_EQ(offset.Pages, 2);
  EXPECT_EQ(offset.NextPage, 3);
  EXPECT_EQ(offset.LastPage, 4);
  KeysetPaginationError keyset(1, 2, 3);
  EXPECT_EQ(keyset.Key, 1);
  EXPECT_EQ(keyset.NextKey, 2);
  EXPECT_EQ(keyset.PreviousKey, 3);
}

TEST(PaginationSignals, FoundThroughWrappingErrors) {
  http::Error wrapped = http::wrapError(
      "outer", http::wrapError("inner", http::makeErrorOf<KeysetPaginationError>(1, 2, 3)));
  // Two wrappers deep, the search must go by type: the offset signal is not found, the keyset one
  // is.
  EXPECT_EQ(wrapped.find<OffsetPaginationError>(), nullptr);
  // ASSERT stops the test here on null, before the next line dereferences the result.
  ASSERT_NE(wrapped.find<KeysetPaginationError>(), nullptr);
  EXPECT_EQ(wrapped.find<KeysetPaginationError>()->Key, 1);
  EXPECT_EQ(wrapped.text(), "outer: inner: Not an error, just for Keysetbased pagination.");
}

}  // namespace
