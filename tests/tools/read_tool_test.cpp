#include "tools/read.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/async/async_testkit.h"
#include "base/hash.h"
#include "testkit/temp_dir.h"

namespace corvane::tools::read_tool_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// "ok: <text>", "failed: <text>" or "error: <message>".
std::string shown(const core::ToolResult& r) {
  if (!r) return "error: " + r.error().message();
  const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
  return (r->is_failure() ? "failed: " : "ok: ") + text;
}

class FakeClaims final : public core::FileClaimView {
 public:
  std::map<std::string, std::string, std::less<>> held;  // relative path -> holder
  mutable std::string asked_by;
  std::optional<std::string> holder(std::string_view rel, std::string_view own) const override {
    asked_by = own;
    auto it = held.find(rel);
    if (it == held.end() || it->second == own) return std::nullopt;
    return it->second;
  }
};

class ReadToolTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  core::ToolContext ctx = [&] {
    core::ToolContext c;
    c.working_directory = root;
    c.agent_handle = "me";
    return c;
  }();

  void put(const std::string& name, std::string_view bytes) {
    fs::create_directories((root / name).parent_path());
    testkit::write_file(root / name, bytes);
  }
  core::ToolResult read(json args) { return read::execute(args, ctx, async::CancellationToken()); }
  std::string read_text(json args) { return shown(read(std::move(args))); }
};

std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

TEST_F(ReadToolTest, RendersWindowsAndNotes) {
  put("empty", "");
  put("a", "a");
  put("lf", "\n");
  put("three", "x\ny\nz");
  put("many", lines(5000));
  put("crlf", "a\r\nb\rc\r\n");
  put("bom", "\xEF\xBB\xBFhi\n");
  put("w2000", std::string(1999, 'x') + "\u00E9\n");
  put("w2001", std::string(2000, 'x') + "\u00E9\n");
  struct Case {
    json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"file_path", "empty"}, {"offset", 99}}, "ok: (file is empty)"},
      {{{"file_path", "a"}}, "ok:      1\ta\n\n(End of file \u2014 1 lines total.)"},
      {{{"file_path", "lf"}}, "ok:      1\t\n\n(End of file \u2014 1 lines total.)"},
      {{{"file_path", "three"}, {"offset", 3}}, "ok:      3\tz\n\n(End of file \u2014 3 lines total.)"},
      {{{"file_path", "three"}, {"offset", 4}}, "failed: offset 4 is past the end of the file (3 lines)"},
      {{{"file_path", "three"}, {"offset", 2}, {"limit", 1}},
       "ok:      2\ty\n\n(Showing lines 2\u20132 of 3. Use offset=3 to continue.)"},
      {{{"file_path", "crlf"}}, "ok:      1\ta\n     2\tb\rc\n\n(End of file \u2014 2 lines total.)"},
      {{{"file_path", "bom"}}, "ok:      1\t\xEF\xBB\xBFhi\n\n(End of file \u2014 1 lines total.)"},
      {{{"file_path", "w2000"}},
       "ok:      1\t" + std::string(1999, 'x') + "\u00E9\n\n(End of file \u2014 1 lines total.)"},
      {{{"file_path", "w2001"}},
       "ok:      1\t" + std::string(2000, 'x') + " \u2026 (line truncated)\n\n(End of file \u2014 1 lines total.)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.args), c.want) << c.args.dump();

  const std::string many = read_text({{"file_path", "many"}});
  EXPECT_TRUE(many.starts_with("ok:      1\tl1\n")) << many.substr(0, 40);
  EXPECT_TRUE(many.ends_with("  2000\tl2000\n\n(Showing lines 1\u20132000 of 5000. Use offset=2001 to continue.)"));
}

TEST_F(ReadToolTest, OffsetAndLimitFallBackInsteadOfRefusing) {
  put("ten", lines(10));
  struct Case {
    json offset, limit;
    std::uint64_t first, shown;  // the first line and the number of lines shown
  };
  const json absent;
  const std::vector<Case> cases = {
      {0, absent, 1, 10},   {-5, absent, 1, 10},  {2.0, absent, 1, 10}, {"3", absent, 1, 10},
      {absent, 0, 1, 10},   {absent, -1, 1, 10},  {absent, 2.5, 1, 10}, {absent, 3.0, 1, 3},
      {4, 2, 4, 2},         {absent, json(18446744073709551615ull), 1, 10},
  };
  for (const auto& c : cases) {
    json args{{"file_path", "ten"}};
    if (!c.offset.is_null()) args["offset"] = c.offset;
    if (!c.limit.is_null()) args["limit"] = c.limit;
    const std::string got = read_text(args);
    const std::string first = "ok:" + std::string(6 - std::to_string(c.first).size() + 1, ' ');
    EXPECT_TRUE(got.starts_with(first + std::to_string(c.first) + "\tl" + std::to_string(c.first) + "\n"))
        << args.dump() << " -> " << got.substr(0, 30);
    const std::uint64_t last = c.first + c.shown - 1;
    EXPECT_NE(got.find("\tl" + std::to_string(last) + "\n"), std::string::npos) << args.dump();
    EXPECT_EQ(got.find("\tl" + std::to_string(last + 1) + "\n"), std::string::npos) << args.dump();
  }
  EXPECT_EQ(read::limit_arg(json{{"limit", 1e300}}), 9223372036854775807ull);
}

TEST_F(ReadToolTest, OutputBudgetCutsAtFiftyKilobytes) {
  // 100 lines of 1,000 bytes render to about 1,008 bytes each: the 51st would pass 51,200.
  std::string body;
  for (int i = 0; i < 100; ++i) body += std::string(1000, 'a' + i % 26) + "\n";
  put("wide", body);
  const std::string got = read_text({{"file_path", "wide"}});
  EXPECT_TRUE(got.ends_with("\n\n(Output truncated at 50 KB. Showing lines 1\u201350 of 100. Use offset=51 to continue.)"))
      << got.substr(got.size() - 120);
  // A single line over the budget is still shown.
  put("one", std::string(60000, 'q'));
  EXPECT_TRUE(read_text({{"file_path", "one"}}).ends_with("(End of file \u2014 1 lines total.)"));
}

TEST_F(ReadToolTest, RefusesBinaryInvalidAndOversizedWindows) {
  std::string nul_late(9000, 'a');
  nul_late[8500] = '\0';
  put("nul_early", std::string(100, 'a') + '\0' + std::string(2899, 'b'));
  put("nul_late", nul_late);
  put("nul_end", std::string(2999, 'a') + '\0');
  put("png", "\x89PNG" + std::string(2996, 'x'));
  put("cut", "ok \xE2\x82");
  put("late_bad", lines(3) + "\xFF");
  put("controls", std::string(31, '\x01') + std::string(69, 'a'));
  put("few_controls", std::string(30, '\x01') + std::string(70, 'a'));
  put("dir/x", "x");
  const std::string window_max = std::string(read::kMaxWindowBytes - 1, 'a') + "\n";
  put("big_ok", window_max + "tail\n");
  put("big_over", "b" + window_max);
  struct Case {
    json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"file_path", "nul_early"}}, "failed: nul_early appears to be a binary or image file and cannot be shown as text"},
      {{{"file_path", "nul_end"}}, "failed: nul_end appears to be a binary or image file and cannot be shown as text"},
      {{{"file_path", "png"}}, "failed: png is not valid UTF-8 text"},
      {{{"file_path", "cut"}}, "failed: cut is not valid UTF-8 text"},
      {{{"file_path", "late_bad"}, {"limit", 1}}, "failed: late_bad is not valid UTF-8 text"},
      {{{"file_path", "controls"}}, "failed: controls appears to be a binary or image file and cannot be shown as text"},
      {{{"file_path", "dir"}}, "failed: dir is a directory \u2014 use Glob (e.g. `dir/*`) to list it"},
      {{{"file_path", "big_over"}, {"limit", 1}},
       "failed: requested window exceeds 10485760 bytes \u2014 use a smaller `limit`, Grep, or a streaming shell "
       "command"},
      {{{"file_path", "   "}}, "error: invalid arguments for `Read`: `file_path` is empty"},
      {{{"offset", 1}}, "error: invalid arguments for `Read`: missing required string `file_path`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.args), c.want) << c.args.dump();
  // A zero byte after the sample is not looked at; a control share of exactly 30 % passes.
  EXPECT_TRUE(read_text({{"file_path", "nul_late"}}).starts_with("ok: ")) << read_text({{"file_path", "nul_late"}}).substr(0, 80);
  EXPECT_TRUE(read_text({{"file_path", "few_controls"}}).starts_with("ok: "));
  // Exactly 10,485,760 bytes of window: accepted (the rendering is then cut by the output budget).
  const std::string ok = read_text({{"file_path", "big_ok"}, {"limit", 1}});
  EXPECT_TRUE(ok.ends_with("(Showing lines 1\u20131 of 2. Use offset=2 to continue.)")) << ok.substr(0, 60);
}

TEST_F(ReadToolTest, MissingFilesSuggestSimilarNames) {
  put("docs/README.md", "r");
  put("docs/readme.txt", "r");
  put("docs/Readme.rst", "r");
  put("docs/readme-old.md", "r");
  put("docs/other.md", "o");
  const std::string got = read_text({{"file_path", "docs/readme"}});
  ASSERT_TRUE(got.starts_with("failed: file not found: docs/readme\nDid you mean: ")) << got;
  const std::string listed = got.substr(got.find("mean: ") + 6);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 2) << "at most three: " << listed;
  EXPECT_EQ(listed.find("other"), std::string::npos);
  EXPECT_EQ(read_text({{"file_path", "nowhere/x.md"}}), "failed: file not found: nowhere/x.md");
  EXPECT_EQ(read_text({{"file_path", "docs/zzz"}}), "failed: file not found: docs/zzz");
}

TEST_F(ReadToolTest, RecordsTheDigestAndNamesAClaimHolder) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + " \u00E9\u4E2D\n";  // several chunks
  put("src/main.txt", body);
  const auto r = read(json{{"file_path", "src/main.txt"}, {"offset", 19999}});
  ASSERT_TRUE(r && !r->is_failure()) << shown(r);
  ASSERT_TRUE(r->file_read.has_value());
  EXPECT_EQ(r->file_read->path, (root / "src/main.txt").native());
  // The digest covers the whole file whatever the window, and equals b3sum's.
  std::string cmd = "b3sum --no-names '" + (root / "src/main.txt").native() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char hex[65] = {};
  ASSERT_EQ(std::fread(hex, 1, 64, p), 64u);
  ::pclose(p);
  EXPECT_EQ(hash::to_hex(r->file_read->fingerprint), std::string(hex));

  auto claims = std::make_shared<FakeClaims>();
  claims->held["src/main.txt"] = "bob";
  ctx.claims = claims;
  EXPECT_EQ(shown(read(json{{"file_path", "src/main.txt"}, {"offset", 20000}})),
            "ok:  20000\tline 19999 \u00E9\u4E2D\n\n(End of file \u2014 20000 lines total.)");  // no root: no heads-up
  ctx.workspace_root = root;
  const std::string held = shown(read(json{{"file_path", "src/main.txt"}, {"offset", 20000}}));
  EXPECT_TRUE(held.ends_with("\n\nHeads-up: `src/main.txt` is currently held for editing by `bob`. Its contents may "
                             "change under you, and your own write to it would wait until their claim is released."))
      << held;
  EXPECT_EQ(claims->asked_by, "me");
  // A failed read carries neither the record nor the heads-up.
  const auto past = read(json{{"file_path", "src/main.txt"}, {"offset", 20001}});
  EXPECT_TRUE(past->is_failure());
  EXPECT_FALSE(past->file_read.has_value());
  EXPECT_EQ(shown(past).find("Heads-up"), std::string::npos);
}

TEST_F(ReadToolTest, ReadsOutsideTheRootAndRefusesPipesAtOnce) {
  testkit::TempDir elsewhere;
  testkit::write_file(elsewhere / "far.txt", "far\n");
  ctx.workspace_root = root;
  EXPECT_EQ(read_text({{"file_path", (elsewhere / "far.txt").native()}}),
            "ok:      1\tfar\n\n(End of file \u2014 1 lines total.)");
  // A named pipe without a writer would block an open for reading forever.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const std::string pipe = read_text({{"file_path", "pipe"}});
  EXPECT_EQ(pipe, "failed: pipe is not a regular file");
  EXPECT_EQ(read_text({{"file_path", "/dev/null"}}), "failed: /dev/null is not a regular file");
}

TEST_F(ReadToolTest, ToolObjectGatesAndRunsOnTheBlockingPool) {
  const ReadTool tool;
  EXPECT_EQ(tool.name(), "Read");
  EXPECT_TRUE(tool.description().starts_with("Read a UTF-8 text file"));
  EXPECT_EQ(tool.input_schema()["required"], json::array({"file_path"}));
  EXPECT_EQ(tool.input_schema()["properties"]["limit"]["minimum"], 1);
  EXPECT_EQ(tool.gate_subject(json{{"file_path", " a "}}), (core::GateSubject{core::GateSubject::ReadPaths{{" a "}}}));
  EXPECT_EQ(tool.gate_subject(json{{"file_path", "  "}}), (core::GateSubject{core::GateSubject::ReadPaths{}}));
  EXPECT_EQ(tool.gate_subject(json{{"file_path", 3}}), (core::GateSubject{core::GateSubject::ReadPaths{}}));

  put("f", "hello\n");
  asio::io_context io;
  std::optional<std::string> out, stopped;
  async::CancellationToken cancel;
  const json args{{"file_path", "f"}};  // built outside the coroutine: g++ 12 miscompiles it inside
  corvane_async_testkit::start(io, [&]() -> asio::awaitable<void> {
    auto first = tool.call(args, ctx, async::CancellationToken());
    out = shown(co_await std::move(first));
    cancel.cancel();
    auto second = tool.call(args, ctx, cancel);
    stopped = shown(co_await std::move(second));
  });
  io.run();
  EXPECT_EQ(out, "ok:      1\thello\n\n(End of file \u2014 1 lines total.)");
  EXPECT_EQ(stopped, "error: tool `Read` cancelled before completion");
}

}  // namespace
}  // namespace corvane::tools::read_tool_test
