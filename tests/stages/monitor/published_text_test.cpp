// ctest-labels: concurrency
#include "stages/monitor/published_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using stages::PublishedText;

TEST(PublishedText, EmptyUntilTheFirstTextThenTheLast) {
  PublishedText text;
  // Starts with text in it to show that copyTo replaces the target rather than appending, even
  // when nothing has been published.
  std::string out = "left over";
  text.copyTo(out);
  EXPECT_EQ(out, "");
  // The lengths rise and fall on purpose. A shorter text after a longer one must leave no old
  // tail, an empty text is a valid value, and a text of exactly kCapacity bytes still fits.
  for (const std::string& value : {std::string("{\"pid\":1}"), std::string(17, 'x'), std::string(),
                                   std::string(PublishedText::kCapacity, 'y'), std::string("z")}) {
    EXPECT_TRUE(text.publish(value));
    text.copyTo(out);
    EXPECT_EQ(out, value);
  }
}

TEST(PublishedText, TooLongATextLeavesThePreviousOne) {
  PublishedText text;
  ASSERT_TRUE(text.publish("kept"));
  // One byte over the capacity is refused as a whole, not cut short.
  EXPECT_FALSE(text.publish(std::string(PublishedText::kCapacity + 1, 'n')));
  std::string out;
  text.copyTo(out);
  EXPECT_EQ(out, "kept");
}

// Copies taken while the text changes are always one whole text, never a mix.
TEST(PublishedText, CopiesDuringWritesAreWhole) {
  // The two texts differ in both length and letter, so a copy that mixes the length of one with
  // bytes of the other equals neither.
  const std::string shortText(21, 'a');
  const std::string longText(301, 'b');
  PublishedText text;
  // Published before the readers start; otherwise an early empty copy would be counted as torn.
  ASSERT_TRUE(text.publish(shortText));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::string out;
      while (!done.load(std::memory_order_relaxed)) {
        text.copyTo(out);
        if (out != shortText && out != longText) torn.fetch_add(1);
      }
    });
  }
  // Starts with the long text, so each publish really changes the content.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(text.publish(i % 2 == 0 ? longText : shortText));
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
