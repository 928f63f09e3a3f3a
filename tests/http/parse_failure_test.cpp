// Every reason a request can be refused for has its own text.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "http/request_parser.h"

namespace {

TEST(ParseFailure, EveryReasonHasItsOwnText) {
  std::set<std::string> seen;
  // Runs up to and including kLastParseFailure, so a reason numbered above that constant would go
  // unchecked; kNone is checked separately below.
  for (int i = 1; i <= static_cast<int>(http::kLastParseFailure); ++i) {
    std::string text(http::parseFailureText(static_cast<http::ParseFailure>(i)));
    EXPECT_FALSE(text.empty()) << "reason " << i;
    // insert reports false in second when the text is already in the set, which exposes two
    // reasons sharing a text.
    EXPECT_TRUE(seen.insert(text).second) << "reason " << i << " repeats " << text;
  }
  EXPECT_EQ(http::parseFailureText(http::ParseFailure::kNone), "");
}

TEST(ParseFailure, OnlyAnOversizedBodyIsRefusedWith413) {
  for (int i = 1; i <= static_cast<int>(http::kLastParseFailure); ++i) {
    auto failure = static_cast<http::ParseFailure>(i);
    EXPECT_EQ(http::refusalStatus(failure), failure == http::ParseFailure::kBodyTooLarge ? 413 : 400);
  }
}

}  // namespace
