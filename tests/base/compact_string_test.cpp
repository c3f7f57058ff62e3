// CompactString: inline up to 23 bytes, one shared buffer beyond, text unchanged either way.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/compact_string.h"

namespace corvane::compact_string_test {

TEST(CompactString, ShortTextIsInlineAndLongTextIsShared) {
  const std::string t23(23, 'a');
  const std::string t24 = t23 + "b";
  CompactString s23(t23), s24(t24), empty;
  EXPECT_FALSE(s23.is_shared());
  EXPECT_TRUE(s24.is_shared());
  EXPECT_EQ(s23.view(), t23);
  EXPECT_EQ(s24.view(), t24);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.view(), "");
  // Embedded zero bytes survive in both forms.
  const std::string zeros("a\0b", 3);
  EXPECT_EQ(CompactString(zeros).view(), zeros);
  EXPECT_EQ(CompactString(zeros + t24).view(), zeros + t24);
}

TEST(CompactString, CopiesShareTheLongTextAndOutliveTheOriginal) {
  const std::string text(100, 'x');
  CompactString copy;
  {
    CompactString original(text);
    copy = original;
    EXPECT_EQ(copy.data(), original.data());  // no text copied
    CompactString third(original);
    EXPECT_EQ(third.data(), original.data());
  }
  EXPECT_EQ(copy.view(), text);
  CompactString moved(std::move(copy));
  EXPECT_EQ(moved.view(), text);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from string is empty
  moved = moved;              // self-assignment keeps the text
  EXPECT_EQ(moved.view(), text);
  moved = CompactString("short");
  EXPECT_EQ(moved, "short");
}

}  // namespace corvane::compact_string_test
