// The request target: where the path ends and what the query holds, and which
// bytes refuse the request line.
#include <gtest/gtest.h>

#include <string>

#include "http/request_parser.h"

namespace {

struct Parsed {
  http::HeadResult result;
  std::string path;
  std::string query;
};

// The path and query are filled only when the parser reports kComplete; after a refusal both stay
// empty, so a caller checks result.status before it reads them.
Parsed parse(const std::string& target) {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  http::Request request;
  Parsed p;
  p.result = http::parseHead(head.data(), head.size(), request);
  if (p.result.status == http::ParseStatus::kComplete) {
    p.path = request.path;
    p.query = request.query;
  }
  return p;
}

TEST(RequestTarget, PathEndsAtTheFirstQuestionMarkOrHash) {
  // The first question mark ends the path and later ones belong to the query, which a hash ends:
  // "/a?x=1?y#f?z" gives "/a" and "x=1?y". In "/a#f?x" the hash comes first, so the query is
  // empty. Percent escapes stay encoded.
  struct Case {
    std::string target, path, query;
  } cases[] = {
      {"/a/b", "/a/b", ""},
      {"/a?x=1", "/a", "x=1"},
      {"/a?x=1#f", "/a", "x=1"},
      {"/a?x=1?y#f?z", "/a", "x=1?y"},
      {"/a#f?x", "/a", ""},
      {"/a#f", "/a", ""},
      {"?x", "", "x"},
      {"/%3F%23?q", "/%3F%23", "q"},
      {"/\xc3\xa4?\xc3\xb6", "/\xc3\xa4", "\xc3\xb6"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.target);
    ASSERT_EQ(p.result.status, http::ParseStatus::kComplete) << c.target;
    EXPECT_EQ(p.path, c.path) << c.target;
    EXPECT_EQ(p.query, c.query) << c.target;
  }
}

TEST(RequestTarget, ControlBytesAndDeleteRefuseTheLine) {
  // The last target has its tab behind the hash: that part reaches neither path nor query, yet its
  // bytes are checked too.
  for (std::string target : {std::string("/a\x01"), std::string("/a?\x1f"), std::string("/\x7f"),
                             std::string("/a#\t")}) {
    Parsed p = parse(target);
    ASSERT_EQ(p.result.status, http::ParseStatus::kError);
    EXPECT_EQ(p.result.failure, http::ParseFailure::kInvalidRequestLineByte);
  }
}

}  // namespace
