#include "tools/edit_matcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::tools::matcher {
namespace {

using Kind = MatchError::Kind;

struct Case {
  std::string name;
  std::string text, old_s, new_s;
  bool replace_all = false;
  // Either an outcome or an error.
  std::optional<std::string> content;
  std::size_t count = 0;
  MatchTier tier = MatchTier::Exact;
  Kind error = Kind::NotFound;
  std::size_t error_count = 0;
};

TEST(EditMatcher, ApplyEditTable) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"overlapping places are counted", "aaa", "aa", "b", false, std::nullopt, 0, {}, Kind::Ambiguous, 2},
      {"replace_all takes them left to right", "aaa", "aa", "b", true, "ba", 1, MatchTier::Exact},
      {"LF strings in a CRLF file", "a\r\nb\r\n", "a\nb", "x\ny", false, "x\r\ny\r\n", 1, MatchTier::Exact},
      {"a CRLF string in an LF file", "a\nb\n", "a\r\nb", "c", false, "c\n", 1, MatchTier::Exact},
      {"identical after conversion (LF file)", "x\n", "x\n", "x\r\n", false, std::nullopt, 0, {}, Kind::Identical},
      {"identical after conversion (CRLF file)", "x\r\n", "x\n", "x\r\n", false, std::nullopt, 0, {},
       Kind::Identical},
      {"empty old before identical", "abc", "", "", false, std::nullopt, 0, {}, Kind::EmptyOld},
      {"the mark is set aside and put back", bom + "abc", "abc", "xyz", false, bom + "xyz", 1, MatchTier::Exact},
      {"a leading U+FEFF in old_string does not match the mark", bom + "abc", bom + "abc", "xyz", false,
       std::nullopt, 0, {}, Kind::NotFound},
      {"trailing spaces: the whitespace tier", "foo()  \n    bar\n", "foo()\n    bar", "foo2()\n    baz", false,
       "foo2()\n    baz\n", 1, MatchTier::TrailingWhitespace},
      {"curly quotes and an en dash: the typography tier", "say \u201Chi\u201D \u2013 ok\nnext\n", "say \"hi\" - ok",
       "done", false, "done\nnext\n", 1, MatchTier::Typography},
      {"tab against spaces never matches", "\tx  \n", "    x", "y", false, std::nullopt, 0, {}, Kind::NotFound},
      {"U+00A0 indentation matches a space", "\u00A0x\n", " x ", "y", false, "y\n", 1, MatchTier::Typography},
      {"overlapping windows are each counted", "x\nx\nx", "x \nx", "y", false, std::nullopt, 0, {},
       Kind::Ambiguous, 2},
      {"replace_all resumes after each window", "x\nx\nx", "x \nx", "y", true, "y\nx", 1,
       MatchTier::TrailingWhitespace},
      {"the whitespace tier's ambiguity wins over a unique typography match", "a \nb\na\nb \n\u201Cq\u201D", "a \nb ",
       "z", false, std::nullopt, 0, {}, Kind::Ambiguous, 2},
      {"the retry without the final empty line", "a\nb\nc", "b \n", "B\n", false, "a\nB\nc", 1,
       MatchTier::TrailingWhitespace},
      {"an empty new_string leaves one empty line", "a\nb \nc", "b\nc ", "", false, "a\n", 1,
       MatchTier::TrailingWhitespace},
      {"more lines than the file", "a", "a \nb\nc", "x", false, std::nullopt, 0, {}, Kind::NotFound},
      {"a CRLF file keeps CR LF on spliced lines", bom + "a  \r\nb\r\n", "a\nb\n", "x\ny\n", false,
       bom + "x\r\ny\r\n", 1, MatchTier::TrailingWhitespace},
      {"the window's CR LF stays on a last line without a break", "a \r\nb\r\nc\r\n", "a\nb", "x\ny", false,
       "x\r\ny\r\nc\r\n", 1, MatchTier::TrailingWhitespace},
      {"an empty new_string in a CRLF file leaves one empty CRLF line", "a\r\nb \r\nc\r\n", "b  ", "", false,
       "a\r\n\r\nc\r\n", 1, MatchTier::TrailingWhitespace},
      {"a lone CR is no line break", "a\rb", "a\nb", "c", false, std::nullopt, 0, {}, Kind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = apply_edit(c.text, c.old_s, c.new_s, c.replace_all);
    if (c.content) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->content, *c.content);
      EXPECT_EQ(r->replacements, c.count);
      EXPECT_EQ(r->tier, c.tier);
    } else {
      ASSERT_FALSE(r.has_value()) << r->content;
      EXPECT_EQ(r.error().kind, c.error);
      EXPECT_EQ(r.error().count, c.error_count);
    }
  }
}

TEST(EditMatcher, MessagesAndFolding) {
  EXPECT_EQ((MatchError{Kind::Ambiguous, 3}).message(),
            "old_string is not unique (3 matches). Add surrounding context to identify a single occurrence, or set "
            "replace_all to replace every one.");
  EXPECT_EQ(MatchError{Kind::NotFound}.message(),
            "old_string not found. It must match the file exactly, including whitespace and indentation.");
  // Every folded range at its ends; the quads and zero-width marks stay.
  EXPECT_EQ(fold_typography("\u00A0\u2002\u200A\u202F\u205F\u3000"), "      ");
  EXPECT_EQ(fold_typography("\u2010\u2015\u2212\u2018\u201B\u201C\u201F"), "---''\"\"");
  EXPECT_EQ(fold_typography("\u2000\u2001\u200B\u200F\u2016"), "\u2000\u2001\u200B\u200F\u2016");
  EXPECT_EQ(edit_matcher::normalize_typography("\u2018x\u2019 \u2014 y"), "'x' - y");
  // Trailing white space is the Unicode property, a CR at the end included; leading is kept.
  EXPECT_EQ(fold_and_trim("  a\u00A0\u3000\t\r"), "  a");
  EXPECT_EQ(trim_trailing(" a \u2028\u0085\r"), " a");
  EXPECT_EQ(trim_trailing("a\u200B"), "a\u200B");
  EXPECT_TRUE(lines_equal("a\r", "a", MatchTier::TrailingWhitespace));
  EXPECT_FALSE(lines_equal("a\r", "a", MatchTier::Exact));
}

TEST(EditMatcher, LinesAndSplices) {
  EXPECT_EQ(split_lines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b", ""}));
  const std::vector<std::string_view> c = {"x", "x", "x", "y"};
  const std::vector<std::string_view> o = {"x", "x"};
  EXPECT_EQ(matching_windows(c, o, MatchTier::Exact), (std::vector<std::size_t>{0, 1}));
  const std::vector<std::string_view> n = {"A", "B", "C"};
  EXPECT_EQ(splice_lines(c, {2, 0}, 1, n, MatchTier::Typography).content, "A\nB\nC\nx\nA\nB\nC\ny");
  EXPECT_EQ(normalize_line_endings("a\r\nb\nc\r", true), "a\r\nb\r\nc\r");
  EXPECT_EQ(normalize_line_endings("a\r\nb\n", false), "a\nb\n");
  // Overlap counting steps one character, not one byte: a multi-byte needle still counts its overlaps.
  EXPECT_EQ(replace_exact("ééé", "éé", "x", false).error().count, 2u);
  EXPECT_EQ(replace_exact("ééé", "éé", "x", true)->content, "xé");
}

}  // namespace
}  // namespace corvane::tools::matcher
