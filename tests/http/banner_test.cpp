/*
 * Pins the banner's exact text, plain and coloured, and the rule for when colour is wanted. The
 * two text tests split the banner with lines() and address rows by index, so a row added or
 * removed shifts their checks. Widths are counted in columns, because a box character takes three
 * bytes in UTF-8.
 */
#include "http/banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

// getline adds no entry for the end of the text after a final newline, so an empty last entry
// stands for a real blank line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Columns as a terminal shows them: box-drawing characters are one column each.
std::size_t columns(const std::string& s) {
  // Skips UTF-8 continuation bytes: "│" is E2 94 82 and counts once.
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Banner, FrameGeometryAndFields) {
  std::string text = http::bannerText(3000, 17, 4242, false);
  std::vector<std::string> l = lines(text);
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[0], "");
  EXPECT_EQ(l[9], "");
  for (int i = 1; i <= 8; ++i) {
    // 51 columns inside, two borders and a space on either side make 55.
    EXPECT_EQ(columns(l[i]), 55u) << l[i];
    EXPECT_TRUE(l[i].starts_with(" ") && l[i].ends_with(" ")) << l[i];
  }
  EXPECT_EQ(l[1], " ┌───────────────────────────────────────────────────┐ ");
  EXPECT_EQ(l[3], " │               http://127.0.0.1:3000               │ ");
  EXPECT_EQ(l[4], " │       (bound on host 0.0.0.0 and port 3000)       │ ");
  EXPECT_EQ(l[5], " │                                                   │ ");
  EXPECT_EQ(l[6], " │ Handlers ............ 17  Processes ........... 1 │ ");
  EXPECT_EQ(l[7], " │ Prefork ....... Disabled  PID .............. 4242 │ ");
  EXPECT_EQ(l[8], " └───────────────────────────────────────────────────┘ ");
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(Banner, ColouredVersionWrapsTheValues) {
  std::string text = http::bannerText(3000, 17, 4242, true);
  EXPECT_NE(text.find("\x1b[96m17\x1b[90m"), std::string::npos);
  // The colour must switch back before the border, or the frame would take the value's colour.
  EXPECT_NE(text.find("\x1b[96m1\x1b[90m │"), std::string::npos);
  EXPECT_NE(text.find("\x1b[96m4242\x1b[90m"), std::string::npos);
  EXPECT_NE(text.find("┘\x1b[0m"), std::string::npos);
  std::vector<std::string> l = lines(text);
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(l[i].starts_with(" \x1b[90m")) << i;
}

TEST(Banner, ColourOnlyOnAFriendlyTerminal) {
  struct Case {
    bool tty;
    const char* term;
    const char* noColor;
    bool want;
  } cases[] = {{true, "xterm", nullptr, true}, {false, "xterm", nullptr, false}, {true, "dumb", nullptr, false},
               {true, "xterm", "1", false},    {true, "xterm", "0", true},        {true, nullptr, "", true}};
  // A noColor of "0" or "" still allows colour, and so does a missing term; "dumb" doesn't.
  for (const Case& c : cases) EXPECT_EQ(http::colorWanted(c.tty, c.term, c.noColor), c.want);
}

}  // namespace
