// The Grep tool through its call: the answer shapes, the bounds, context, the walk's filters, decoding
// and its refusals.
#include "tools/grep_tool.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>

#include "base/async/async_testkit.h"
#include "testkit/temp_dir.h"
#include "tools/file_types.h"
#include "tools/grep.h"

namespace corvane::tools::grep_tool_test {
namespace {

namespace fs = std::filesystem;
using corvane_async_testkit::start;
using nlohmann::json;

constexpr const char* kNotes = "Plan\ninvoice 17 due\nBudget\nx\ny\nz\nw\nLater\ninvoice 18 paid\nEnd\n";
constexpr const char* kTruncated =
    "\n\n(Results truncated. Refine the pattern, narrow `path`/`glob`, or set head_limit.)";

class GrepToolTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"grep-tool"};
  fs::path cwd = dir / "work";
  GrepTool tool;
  std::optional<core::PathRuleCheck> check;

  void SetUp() override { fs::create_directories(cwd); }
  void file(const std::string& rel, std::string_view bytes) { testkit::write_file(cwd / rel, bytes); }

  std::string call(json args, async::CancellationToken cancel = async::CancellationToken()) {
    asio::io_context io;
    core::ToolContext ctx;
    ctx.working_directory = cwd;
    if (check) {
      ctx.path_rules = std::make_shared<const core::PathRuleLookup>(
          [c = *check](std::string_view, std::string_view) -> std::optional<core::PathRuleCheck> { return c; });
    }
    std::optional<std::string> out;
    start(io, [&]() -> asio::awaitable<void> {
      core::ToolResult r = co_await tool.call(std::move(args), ctx, cancel);
      if (!r) {
        out = "error: " + r.error().message();
        co_return;
      }
      out = (r->is_failure() ? "failed: " : "ok: ") + std::get<core::ToolBody::Inline>(r->body.value).text;
    });
    io.run();
    return out.value_or("unfinished");
  }
};

TEST_F(GrepToolTest, NotesExampleInEveryShape) {
  file("notes.txt", kNotes);
  file("bin.dat", std::string("invoice\0x", 9));
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"pattern", "invoice"}, {"output_mode", "content"}, {"-C", 1}},
       "ok: notes.txt-1-Plan\nnotes.txt:2:invoice 17 due\nnotes.txt-3-Budget\n--\nnotes.txt-8-Later\n"
       "notes.txt:9:invoice 18 paid\nnotes.txt-10-End"},
      {{{"pattern", "invoice"}, {"output_mode", "content"}, {"-C", 1}, {"-n", false}},
       "ok: notes.txt-Plan\nnotes.txt:invoice 17 due\nnotes.txt-Budget\n--\nnotes.txt-Later\n"
       "notes.txt:invoice 18 paid\nnotes.txt-End"},
      {{{"pattern", "invoice"}, {"output_mode", " count "}}, "ok: notes.txt:2"},
      {{{"pattern", "invoice"}}, "ok: notes.txt"},
      {{{"pattern", "invoice"}, {"output_mode", "content"}, {"-C", 1}, {"head_limit", 3}},
       std::string("ok: notes.txt-1-Plan\nnotes.txt:2:invoice 17 due\nnotes.txt-3-Budget") + kTruncated},
      {{{"pattern", "invoice"}, {"output_mode", "content"}, {"head_limit", 2}},
       "ok: notes.txt:2:invoice 17 due\nnotes.txt:9:invoice 18 paid"},
      {{{"pattern", "invoice"}, {"output_mode", "Count"}},
       "failed: unknown output_mode `Count` (use content | files_with_matches | count)"},
      {{{"pattern", "nothing"}}, "ok: No matches for `nothing`."},
      {{{"pattern", "("}}, "failed: invalid regex `(`: missing ): ("},
      {{{"path", "."}}, "error: invalid arguments for `Grep`: missing required string `pattern`"},
      {{{"pattern", "x"}, {"path", "missing"}}, "failed: no such file or directory: `missing`"},
      {{{"pattern", "x"}, {"type", "nope"}}, "failed: unknown file type `nope`"},
      {{{"pattern", "x"}, {"glob", "*.{a"}}, "failed: invalid glob `*.{a`: unclosed alternate group"},
      // A single named file takes no glob or type.
      {{{"pattern", "invoice"}, {"path", "notes.txt"}, {"glob", "*.{a"}}, "ok: notes.txt"},
      {{{"pattern", "invoice"}, {"path", "bin.dat"}}, "ok: No matches for `invoice`."},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args.dump();
}

TEST_F(GrepToolTest, ContextArgumentsMixAndUnusableCountsAreAbsent) {
  file("notes.txt", kNotes);
  auto lines_of = [&](json extra) {
    json args = {{"pattern", "invoice 18"}, {"output_mode", "content"}};
    args.update(extra);
    return call(args);
  };
  EXPECT_EQ(lines_of({{"-A", 1}, {"-C", 3}}),
            "ok: notes.txt-6-z\nnotes.txt-7-w\nnotes.txt-8-Later\nnotes.txt:9:invoice 18 paid\nnotes.txt-10-End");
  EXPECT_EQ(lines_of({{"-B", 1}}), "ok: notes.txt-8-Later\nnotes.txt:9:invoice 18 paid");
  for (const json& bad : {json(-1), json(2.5), json("3")}) {
    EXPECT_EQ(lines_of({{"-C", bad}}), "ok: notes.txt:9:invoice 18 paid") << bad.dump();
  }
  // Context does nothing outside content mode.
  EXPECT_EQ(call({{"pattern", "invoice"}, {"output_mode", "count"}, {"-C", 2}}), "ok: notes.txt:2");
}

TEST_F(GrepToolTest, EntryCapAndByteBudget) {
  for (int i = 0; i < 3; ++i) file("f" + std::to_string(i) + ".txt", "hit\n");
  EXPECT_EQ(call({{"pattern", "hit"}, {"head_limit", 3}}).find("truncated"), std::string::npos);
  EXPECT_NE(call({{"pattern", "hit"}, {"head_limit", 2}}).find(kTruncated), std::string::npos);
  EXPECT_NE(call({{"pattern", "hit"}, {"head_limit", 2.5}}).find("f2.txt"), std::string::npos);
  // No entry cap still stops at the byte budget.
  fs::remove_all(cwd);
  const std::string line(1000, 'a');
  std::string many;
  for (int i = 0; i < 100; ++i) many += line + "\n";
  file("big.txt", many);
  const std::string out = call({{"pattern", "a"}, {"output_mode", "content"}, {"head_limit", 0}});
  ASSERT_NE(out.find(kTruncated), std::string::npos);
  EXPECT_LE(out.size() - std::string("ok: ").size() - std::string(kTruncated).size(), grep::kByteBudget);
  // A first line past the budget goes in whole; the next is refused.
  file("big.txt", std::string(60'000, 'b') + "\nb\n");
  const std::string huge = call({{"pattern", "b"}, {"output_mode", "content"}, {"-n", false}});
  EXPECT_EQ(huge, "ok: big.txt:" + std::string(60'000, 'b') + kTruncated);
}

TEST_F(GrepToolTest, WalkFilters) {
  file(".github/ci.yml", "needle\n");
  file(".env", "needle\n");
  file(".git/config", "needle\n");
  file(".gitignore", "*.log\n");
  file("a.log", "needle\n");
  file("d/b.log", "needle\n");
  file("n.md", "needle\n");
  file("p.json", "needle\n");
  auto sorted_lines = [](std::string out) {
    std::vector<std::string> lines;
    std::size_t start = 4;
    while (start <= out.size()) {
      auto end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted_lines(call({{"pattern", "needle"}})), (V{".env", ".github/ci.yml", "n.md", "p.json"}));
  EXPECT_EQ(sorted_lines(call({{"pattern", "needle"}, {"glob", "*.log"}})), (V{"a.log", "d/b.log"}));
  EXPECT_EQ(sorted_lines(call({{"pattern", "needle"}, {"glob", "*.md"}, {"type", "json"}})), (V{"n.md"}));
  EXPECT_EQ(sorted_lines(call({{"pattern", "needle"}, {"type", "json"}})), (V{"p.json"}));
}

TEST_F(GrepToolTest, WithheldFilesAreCountedNotSearched) {
  file("secret.txt", "needle\n");
  check = [](const fs::path& p) {
    return p.filename() == "secret.txt" ? core::PathVerdict::Deny : core::PathVerdict::Allow;
  };
  const std::string want = "ok: No matches for `needle`.\n\n(1 path was withheld by an operator rule and not read.)";
  EXPECT_EQ(call({{"pattern", "needle"}}), want);
  EXPECT_EQ(call({{"pattern", "needle"}, {"path", "secret.txt"}}), want);
}

TEST_F(GrepToolTest, MultilineDecodingAndEmptyPattern) {
  file("m.txt", "alpha\nbeta\ngamma\n");
  EXPECT_EQ(call({{"pattern", "alpha.beta"}, {"multiline", true}, {"output_mode", "content"}}),
            "ok: m.txt:1:alpha\nm.txt:2:beta");
  EXPECT_EQ(call({{"pattern", "alpha.beta"}, {"multiline", true}, {"output_mode", "count"}}), "ok: m.txt:2");
  EXPECT_EQ(call({{"pattern", "alpha.beta"}}), "ok: No matches for `alpha.beta`.");
  EXPECT_EQ(call({{"pattern", "^beta$"}, {"multiline", true}, {"output_mode", "count"}}), "ok: m.txt:1");
  EXPECT_EQ(call({{"pattern", ""}, {"output_mode", "count"}}), "ok: m.txt:3");
  fs::remove(cwd / "m.txt");
  file("crlf.txt", "one\r\ntwo \xff end\r\n");
  EXPECT_EQ(call({{"pattern", "o"}, {"output_mode", "content"}}),
            "ok: crlf.txt:1:one\ncrlf.txt:2:two \xEF\xBF\xBD end");
  fs::remove(cwd / "crlf.txt");
  file("u16.txt", std::string("\xFF\xFEh\0i\0\n\0", 8));
  EXPECT_EQ(call({{"pattern", "hi"}, {"output_mode", "content"}}), "ok: u16.txt:1:hi");
  EXPECT_EQ(call({{"pattern", "HI"}, {"-i", true}}), "ok: u16.txt");
}

TEST_F(GrepToolTest, CancelledWalkEndsWithTheCancelledError) {
  file("a.txt", "x\n");
  async::CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(call({{"pattern", "x"}}, stop), "error: tool `Grep` cancelled before completion");
}

TEST(FileTypes, TableHoldsItsNamesAndTheGivenRows) {
  std::size_t names = 0;
  for (const auto& t : file_types::table()) names += t.names.find(' ') == std::string_view::npos ? 1 : 2;
  EXPECT_EQ(file_types::table().size(), 215u);
  EXPECT_EQ(names, 219u);
  using V = std::vector<std::string>;
  EXPECT_EQ(file_types::globs_of("rust"), (V{"*.rs"}));
  EXPECT_EQ(file_types::globs_of("js"), (V{"*.js", "*.jsx", "*.vue", "*.cjs", "*.mjs"}));
  EXPECT_EQ(file_types::globs_of("python"), (V{"*.py", "*.pyi"}));
  EXPECT_EQ(file_types::globs_of("typescript"), (V{"*.ts", "*.tsx", "*.cts", "*.mts"}));
  EXPECT_EQ(file_types::globs_of("md"), (V{"*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx"}));
  EXPECT_EQ(file_types::globs_of("Rust"), std::nullopt);
}

}  // namespace
}  // namespace corvane::tools::grep_tool_test
