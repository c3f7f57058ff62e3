// The text helpers tools share, and the list renderings of Grep's counts and InspectLog's todo lists.
#include "tools/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/carried_records.h"
#include "tools/grep.h"
#include "tools/inspect_log.h"

namespace corvane::tools::text_test {
namespace {

using Lines = std::vector<std::string>;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Text, FirstLineClipped) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {"", 120, ""},
      {"\nsecond line", 120, ""},
      {"   ", 120, ""},
      {"  ls -la  \r\ncd next", 120, "ls -la"},
      {"only line", 120, "only line"},
      {"\u00a0\u3000wide spaces\u2003", 120, "wide spaces"},
      {"tail\r", 120, "tail"},
      {repeat("a", 120), 120, repeat("a", 120)},
      {repeat("a", 121), 120, repeat("a", 120) + ellipsis},
      // A cut counts characters: 120 three-byte characters (360 bytes), then the ellipsis.
      {repeat("\u20ac", 121), 120, repeat("\u20ac", 120) + ellipsis},
      {"abcdef\nzzz", 3, "abc" + ellipsis},
      {"abc", 0, ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(text::first_line_clipped(c.text, c.budget), c.expected) << c.text;
  EXPECT_EQ(text::first_line_clipped(repeat("\u20ac", 121), 120).size(), 360u + ellipsis.size());
}

TEST(Text, NumberedLine) {
  struct Case {
    std::uint64_t number;
    std::string line;
    std::size_t budget;
    std::string suffix;
    std::string expected;
  };
  const std::string read_suffix = " \u2026 (line truncated)";
  const Case cases[] = {
      {7, "int x;", 2000, read_suffix, "     7\tint x;"},
      {1234567, "int x;", 2000, read_suffix, "1234567\tint x;"},
      {999999, "", 2000, read_suffix, "999999\t"},
      {1, repeat("x", 2000), 2000, read_suffix, "     1\t" + repeat("x", 2000)},
      {1, repeat("x", 2001), 2000, read_suffix, "     1\t" + repeat("x", 2000) + read_suffix},
      {12, repeat("\u00e9", 201), 200, " \u2026", "    12\t" + repeat("\u00e9", 200) + " \u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::numbered_line(c.number, c.line, c.budget, c.suffix), c.expected) << c.number;
  }
}

TEST(Text, RenderCitations) {
  const std::vector<events::UrlCitation> citations = {
      {CompactString("https://a.example/x"), "A page"},
      {CompactString("https://b.example/"), ""},
      {CompactString("https://c.example/"), " "},
  };
  EXPECT_EQ(text::render_citations(citations),
            (Lines{"- A page \u2014 https://a.example/x", "- https://b.example/", "-   \u2014 https://c.example/"}));
  EXPECT_TRUE(text::render_citations({}).empty());
}

TEST(Text, CharCountCountsScalarValues) {
  EXPECT_EQ(text::char_count(""), 0u);
  EXPECT_EQ(text::char_count("abc"), 3u);
  EXPECT_EQ(text::char_count("\u00e9\u20ac\U0001F600"), 3u);
  EXPECT_EQ(text::char_count("a\xff" "b"), 3u);  // an ill-formed byte counts as one
}

TEST(GrepCountLines, PathColonCountInOrder) {
  const std::vector<grep::CountEntry> entries = {{"a.txt", 3}, {"b.txt", 12}, {"dir/c d.txt", 1000000}};
  EXPECT_EQ(grep::count_lines(entries), (Lines{"a.txt:3", "b.txt:12", "dir/c d.txt:1000000"}));
  EXPECT_TRUE(grep::count_lines({}).empty());
}

TEST(InspectLogTodoLines, StatusAsTheModelWritesIt) {
  const std::vector<events::TodoItem> items = {
      {"write tests", events::TodoStatus::InProgress, "Writing tests"},
      {"plan", events::TodoStatus::Completed, "Planning"},
      {"ship", events::TodoStatus::Pending, "Shipping"},
  };
  EXPECT_EQ(inspect_log::todo_lines(items),
            (Lines{"[in_progress] write tests", "[completed] plan", "[pending] ship"}));
  EXPECT_TRUE(inspect_log::todo_lines({}).empty());
}

}  // namespace
}  // namespace corvane::tools::text_test
