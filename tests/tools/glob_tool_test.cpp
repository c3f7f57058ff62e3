// The Glob tool through its call: matching, ordering and the cap, the notes, and its refusals.
#include "tools/glob_tool.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <unistd.h>
#include <optional>
#include <string>

#include "base/async/async_testkit.h"
#include "testkit/temp_dir.h"

namespace corvane::tools::glob_tool_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane_async_testkit::start;

constexpr const char* kFilesNote =
    "\n\nThis walk was filtered, so it does not establish that nothing is there: only files could match (`include: "
    "\"all\"` also matches directories); hidden files and directories were never visited (Grep does read them); "
    "paths excluded by .gitignore/.ignore were never visited.";

class GlobToolTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"glob-tool"};
  fs::path cwd = dir / "work";
  GlobTool tool;
  std::optional<core::PathRuleCheck> check;
  // One fixed moment, so that equal ages are equal times.
  fs::file_time_type base = fs::file_time_type::clock::now() - std::chrono::hours(1000);

  void SetUp() override { fs::create_directories(cwd); }

  void file(const std::string& rel, int age_seconds = 0) {
    testkit::write_file(cwd / rel, "x");
    fs::last_write_time(cwd / rel, base - std::chrono::seconds(age_seconds));
  }

  // "ok: ", "failed: " or "error: " and the text.
  std::string call(json args, async::CancellationToken cancel = async::CancellationToken()) {
    asio::io_context io;
    core::ToolContext ctx;
    ctx.working_directory = cwd;
    ctx.actor_id = "a-1";
    if (check) {
      ctx.path_rules = std::make_shared<const core::PathRuleLookup>(
          [c = *check](std::string_view tool, std::string_view actor) -> std::optional<core::PathRuleCheck> {
            EXPECT_EQ(tool, "Glob");
            EXPECT_EQ(actor, "a-1");
            return c;
          });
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

TEST_F(GlobToolTest, NothingMatchedNamesThePathAndTheFilter) {
  EXPECT_EQ(call({{"pattern", "x"}}), std::string("ok: Nothing matched `x` under ..") + kFilesNote);
  const std::string all = call({{"pattern", "x"}, {"include", " all "}});
  EXPECT_NE(all.find("nothing is there: hidden files"), std::string::npos) << all;
}

TEST_F(GlobToolTest, IncludeAllListsTheRootAndDirectories) {
  file("a.txt");
  fs::create_directories(cwd / "d");
  const std::string out = call({{"pattern", "*"}, {"include", "all"}});
  EXPECT_NE(("\n" + out.substr(4)).find("\n.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("d\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(3 paths matched.)"), std::string::npos) << out;
  EXPECT_EQ(call({{"pattern", "*"}, {"include", "ALL"}}),
            "error: invalid arguments for `Glob`: `include` must be \"file\" or \"all\", got `ALL`");
  EXPECT_EQ(call({{"pattern", "*"}, {"include", 5}}), "ok: a.txt\n\n(1 path matched.)");
  EXPECT_EQ(call({{"pattern", "*"}, {"include", " "}}), "ok: a.txt\n\n(1 path matched.)");
}

TEST_F(GlobToolTest, CapKeepsTheNewestAndBreaksTiesByPath) {
  for (int i = 0; i < 99; ++i) file("f" + std::to_string(100 + i) + ".txt", i);
  // Equally old, straddling the cap: the greater path is the one left out.
  file("old/b.txt", 500);
  file("old/a.txt", 500);
  const std::string out = call({{"pattern", "**/*.txt"}});
  EXPECT_EQ(out.rfind("ok: f100.txt\nf101.txt\n", 0), 0u) << out.substr(0, 80);
  EXPECT_NE(out.find("f198.txt\nold/a.txt\n\n(101 paths matched; showing the 100 most recently modified. Refine "
                     "`pattern` or narrow `path`.)"),
            std::string::npos);
  EXPECT_EQ(out.find("old/b.txt"), std::string::npos);
}

TEST_F(GlobToolTest, MatchingRules) {
  file("src/a.h");
  file("src/deep/b.h");
  file("top.h");
  file("a\\b.txt");
  file("d/f.txt");
  file(".hidden/h.h");
  file("src/.cache/c.h");
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"pattern", "*.h"}}, "ok: top.h\n\n(1 path matched.)"},
      {{{"pattern", "src/*.h"}}, "ok: src/a.h\n\n(1 path matched.)"},
      {{{"pattern", "src/**/*.h"}, {"path", " . "}}, "ok: src/a.h\nsrc/deep/b.h\n\n(2 paths matched.)"},
      {{{"pattern", "{top,src/a}.h"}}, "ok: src/a.h\ntop.h\n\n(2 paths matched.)"},
      {{{"pattern", "a\\b.txt"}}, "ok: a\\b.txt\n\n(1 path matched.)"},
      {{{"pattern", "d\\f.txt"}}, std::string("ok: Nothing matched `d\\f.txt` under ..") + kFilesNote},
      {{{"pattern", ".hidden/*.h"}}, std::string("ok: Nothing matched `.hidden/*.h` under ..") + kFilesNote},
      {{{"pattern", "*.h"}, {"path", ".hidden"}}, "ok: .hidden/h.h\n\n(1 path matched.)"},
      {{{"pattern", "*.h"}, {"path", "top.h"}}, "failed: top.h is not a directory"},
      {{{"pattern", "*.h"}, {"path", "nope"}}, "failed: no such file or directory: `nope`"},
      {{{"pattern", "{a"}}, "failed: invalid glob pattern `{a`: unclosed alternate group"},
      {{{"path", "."}}, "error: invalid arguments for `Glob`: missing required string `pattern`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args.dump();
}

TEST_F(GlobToolTest, WithheldMatchesAreCountedNotListed) {
  file("secret.env.txt");
  file("ok.txt");
  check = [](const fs::path& p) {
    const auto name = p.filename().string();
    if (name == "secret.env.txt") return core::PathVerdict::Deny;
    if (name == "ok.txt") return core::PathVerdict::Ask;
    return core::PathVerdict::Allow;
  };
  EXPECT_EQ(call({{"pattern", "secret*"}}),
            std::string("ok: Nothing matched `secret*` under ..") + kFilesNote +
                "\n\n(1 path was withheld by an operator rule and not read.)");
  const std::string both = call({{"pattern", "*.txt"}});
  EXPECT_NE(both.find("(1 path needs approval to read and was withheld; read it directly to request approval.)"),
            std::string::npos)
      << both;
}

TEST_F(GlobToolTest, UnreadableDirectoryIsCounted) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  file("a.txt");
  file("locked/b.txt");
  fs::permissions(cwd / "locked", fs::perms::none);
  const std::string out = call({{"pattern", "**"}});
  fs::permissions(cwd / "locked", fs::perms::owner_all);
  EXPECT_EQ(out, "ok: a.txt\n\n(1 path matched.)\n\n(1 path could not be read and was skipped.)");
}

TEST_F(GlobToolTest, CancelledWalkEndsWithTheCancelledError) {
  file("a.txt");
  async::CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(call({{"pattern", "*"}}, stop), "error: tool `Glob` cancelled before completion");
}

}  // namespace
}  // namespace corvane::tools::glob_tool_test
