// Retrieve over a real offload store: windows and their footers, the fallbacks of its numeric arguments,
// pattern mode's budget and counts, and the refusals of the own and the cross-log load.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "base/async/async_testkit.h"
#include "core/cross_log.h"
#include "events/offload.h"
#include "testkit/temp_dir.h"
#include "tools/retrieve.h"

namespace corvane::tools::retrieve_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;

// Answers from a table of handles; a handle mapped to nullopt is refused with "refused: <handle>".
class FakeAccess final : public core::CrossLogAccess {
 public:
  std::map<std::string, std::optional<core::CrossLogTarget>, std::less<>> targets;
  std::expected<core::CrossLogTarget, std::string> open(std::string_view handle) const override {
    auto it = targets.find(handle);
    if (it == targets.end() || !it->second) return std::unexpected("refused: " + std::string(handle));
    return *it->second;
  }
};

class RetrieveTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"retrieve-test"};
  core::ToolContext ctx;
  Retrieve tool;

  RetrieveTest() { ctx.offload_scope = dir / "own"; }

  std::string store(std::string_view bytes, const char* scope = "own") {
    auto ref = events::offload::store_bytes(dir / scope, bytes);
    EXPECT_TRUE(ref.has_value());
    return ref ? ref->offload_ref : std::string();
  }

  // "ok: <text>", "failed: <text>" or "error: <message>".
  std::string call(json args, bool cancelled = false) {
    asio::io_context io;
    std::optional<std::string> out;
    async::CancellationToken token;
    if (cancelled) token.cancel();
    start(io, [&]() -> asio::awaitable<void> {
      core::ToolResult r = co_await tool.call(std::move(args), ctx, token);
      if (!r) {
        out = "error: " + r.error().message();
        co_return;
      }
      const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
      out = (r->is_failure() ? "failed: " : "ok: ") + text;
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    return out.value_or("unfinished");
  }
};

std::string ascii(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(RetrieveTest, PagesAHundredThousandBytesInThreeWindows) {
  const std::string blob = ascii(100000);
  const std::string ref = store(blob);
  EXPECT_EQ(call({{"offload_ref", ref}}),
            "ok: " + blob.substr(0, 47104) +
                "\n\n(Showing 47104 bytes from offset 0 of 100000 total. Use offset=47104 to continue.)");
  EXPECT_EQ(call({{"offload_ref", ref}, {"offset", 47104}}),
            "ok: " + blob.substr(47104, 47104) +
                "\n\n(Showing 47104 bytes from offset 47104 of 100000 total. Use offset=94208 to continue.)");
  EXPECT_EQ(call({{"offload_ref", ref}, {"offset", 94208}}),
            "ok: " + blob.substr(94208) + "\n\n(End of result \u2014 100000 bytes total.)");
}

TEST_F(RetrieveTest, OffsetsAtOrPastTheEndNameTheTotal) {
  const std::string ref = store(ascii(100));
  for (std::uint64_t offset : {100ULL, 101ULL, 5000000000ULL}) {
    EXPECT_EQ(call({{"offload_ref", ref}, {"offset", offset}}),
              "failed: offset 100 is at or past the end of the 100-byte result (valid offsets are 0..100)")
        << offset;
  }
}

TEST_F(RetrieveTest, WindowsKeepCharactersWhole) {
  // "aé€b": a(0) é(1..2) €(3..5) b(6)
  const std::string ref = store("a\xC3\xA9\xE2\x82\xAC" "b");
  struct Case {
    json offset, limit;
    std::string want;
  } cases[] = {
      {2, 47104, "ok: \xE2\x82\xAC" "b\n\n(End of result \u2014 7 bytes total.)"},  // inside é: forward to €
      {0, 4, "ok: a\xC3\xA9\n\n(Showing 3 bytes from offset 0 of 7 total. Use offset=3 to continue.)"},  // end back
      {3, 2, "failed: offset 3 is at or past the end of the 7-byte result (valid offsets are 0..7)"},  // limit < char
      {-1, 1, "ok: a\n\n(Showing 1 bytes from offset 0 of 7 total. Use offset=1 to continue.)"},  // negative: 0
      {1.0, 1, "ok: a\n\n(Showing 1 bytes from offset 0 of 7 total. Use offset=1 to continue.)"},  // float: 0
  };
  for (const auto& c : cases) EXPECT_EQ(call({{"offload_ref", ref}, {"offset", c.offset}, {"limit", c.limit}}), c.want);
}

TEST(RetrieveRequest, NumericArgumentsFallBack) {
  for (const json& limit : {json(0), json(-5), json(2.5), json(100000), json(47104), json("9"), json(nullptr)}) {
    EXPECT_EQ(retrieval::read_request({{"limit", limit}}).limit, 47104u) << limit.dump();
  }
  EXPECT_EQ(retrieval::read_request({{"limit", 47103}}).limit, 47103u);
  EXPECT_EQ(retrieval::read_request({{"limit", 7.0}}).limit, 7u);
  struct Case {
    json given;
    std::uint32_t want;
  } matches[] = {{0, 20}, {500, 100}, {-3, 20}, {1.5, 20}, {5.0, 5}, {100, 100}, {"7", 20}};
  for (const auto& c : matches) {
    EXPECT_EQ(retrieval::read_request({{"max_matches", c.given}}).max_matches, c.want) << c.given.dump();
  }
  EXPECT_FALSE(retrieval::read_request({{"pattern", ""}, {"agent", ""}}).pattern.has_value());
  EXPECT_FALSE(retrieval::read_request({{"agent", ""}}).agent.has_value());
}

std::string numbered_blob(std::size_t lines, std::size_t every) {
  std::string s;
  for (std::size_t i = 1; i <= lines; ++i) s += (i % every == 0 ? "hit " : "miss ") + std::to_string(i) + "\n";
  return s;
}

TEST_F(RetrieveTest, PatternModeShowsTheFirstMatchesAndCountsAll) {
  const std::string blob = numbered_blob(1000, 4);  // 250 matching lines
  const std::string ref = store(blob);
  std::string want;
  for (int i = 1; i <= 20; ++i) want += (i > 1 ? "\n" : "") + std::to_string(i * 4) + ":hit " + std::to_string(i * 4);
  EXPECT_EQ(call({{"offload_ref", ref}, {"pattern", "^hit"}}),
            "ok: " + want + "\n\n(Showing 20 of 250 matching lines from " + std::to_string(blob.size()) +
                " total bytes.)");
  for (int limit : {512, 100, 1}) {
    EXPECT_EQ(call({{"offload_ref", ref}, {"pattern", "^hit"}, {"limit", limit}}),
              "ok: \n\n(Showing 0 of 250 matching lines from " + std::to_string(blob.size()) + " total bytes.)");
  }
  EXPECT_EQ(call({{"offload_ref", ref}, {"pattern", "nowhere"}}), "ok: No matching lines.");
  EXPECT_EQ(call({{"offload_ref", ref}, {"pattern", "nowhere"}, {"limit", 10}}), "ok: No matching lines.");
}

TEST_F(RetrieveTest, PatternModeClipsAtTheBudgetAndStripsLineEnds) {
  // Budget 600 - 512 = 88: "1:" leaves 86 bytes of a 200-byte line; the CRLF line keeps no "\r".
  const std::string blob = std::string(200, 'z') + "\r\nz\r\n";
  const std::string ref = store(blob);
  EXPECT_EQ(call({{"offload_ref", ref}, {"pattern", "z$"}, {"limit", 600}}),
            "ok: 1:" + std::string(86, 'z') + " [line clipped]\n\n(Showing 1 of 2 matching lines from 205 total bytes.)");
  // A clip never splits a character: 43 "é" are 86 bytes, the 44th does not fit.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xC3\xA9";
  const std::string ref2 = store("x" + wide);
  EXPECT_EQ(call({{"offload_ref", ref2}, {"pattern", "x"}, {"limit", 600}}),
            "ok: 1:x" + wide.substr(0, 84) + " [line clipped]\n\n(Showing 1 of 1 matching lines from 121 total bytes.)");
}

TEST_F(RetrieveTest, EmptyBlobAndInvalidPattern) {
  const std::string empty = store("");
  EXPECT_EQ(call({{"offload_ref", empty}}), "ok: (the retrieved result is empty)");
  EXPECT_EQ(call({{"offload_ref", empty}, {"pattern", "(("}}), "ok: (the retrieved result is empty)");
  const std::string ref = store("abc");
  EXPECT_EQ(call({{"offload_ref", ref}, {"pattern", "(("}}),
            "error: invalid arguments for `Retrieve`: invalid `pattern` regular expression: missing ): ((");
  EXPECT_EQ(call({{"offload_ref", ref}, {"pattern", ""}}), "ok: abc\n\n(End of result \u2014 3 bytes total.)");
}

TEST_F(RetrieveTest, InvalidUtf8IsReplacedAndCountedDecoded) {
  const std::string ref = store("a\xFF" "b");
  EXPECT_EQ(call({{"offload_ref", ref}}), "ok: a\xEF\xBF\xBD" "b\n\n(End of result \u2014 5 bytes total.)");
}

TEST_F(RetrieveTest, RefusalsOfTheLoad) {
  const std::string ref = store("own bytes");
  EXPECT_EQ(call({{"offload_ref", ref}, {"agent", ""}}), "ok: own bytes\n\n(End of result \u2014 9 bytes total.)");
  EXPECT_EQ(call(json::object()), "error: invalid arguments for `Retrieve`: missing required string `offload_ref`");
  EXPECT_EQ(call({{"offload_ref", 5}}), "error: invalid arguments for `Retrieve`: missing required string `offload_ref`");
  EXPECT_EQ(call({{"offload_ref", ref}}, /*cancelled=*/true), "error: tool `Retrieve` cancelled before completion");

  const std::string bad = call({{"offload_ref", "blake3-nothex"}});
  EXPECT_TRUE(bad.starts_with("failed: could not retrieve `blake3-nothex`: ")) << bad;

  // A blob changed on disk after it was stored fails its digest check.
  auto path = events::offload::store_dir(dir / "own") / (ref + ".bin");
  testkit::write_file(path, "own bytez");
  const std::string corrupt = call({{"offload_ref", ref}});
  EXPECT_TRUE(corrupt.starts_with("failed: could not retrieve `" + ref + "`: ")) << corrupt;
  EXPECT_NE(corrupt.find("digest mismatch"), std::string::npos) << corrupt;

  ctx.offload_scope.reset();
  EXPECT_EQ(call({{"offload_ref", ref}}),
            "failed: no offloaded results are available in this session \u2014 nothing to retrieve");
  EXPECT_EQ(call({{"offload_ref", ref}, {"agent", "dev-2"}}),
            "failed: cross-log retrieval isn't available in this session \u2014 omit `agent` to read your own "
            "offloaded results");
}

TEST_F(RetrieveTest, CrossLogTargets) {
  const std::string ref = store("theirs", "other");
  auto access = std::make_shared<FakeAccess>();
  access->targets["dev-2"] = core::CrossLogTarget{"dev-2 (Developer)", dir / "other"};
  access->targets["bare"] = core::CrossLogTarget{std::nullopt, dir / "other"};
  access->targets["nostore"] = core::CrossLogTarget{"x", std::nullopt};
  ctx.cross_log = access;
  EXPECT_EQ(call({{"offload_ref", ref}, {"agent", "dev-2"}}),
            "ok: [dev-2 (Developer)]\n\ntheirs\n\n(End of result \u2014 6 bytes total.)");
  EXPECT_EQ(call({{"offload_ref", ref}, {"agent", "bare"}, {"pattern", "the"}}),
            "ok: 1:theirs\n\n(Showing 1 of 1 matching lines from 6 total bytes.)");
  EXPECT_EQ(call({{"offload_ref", ref}, {"agent", "ghost"}}), "failed: refused: ghost");
  EXPECT_EQ(call({{"offload_ref", ref}, {"agent", "nostore"}}),
            "failed: `nostore`'s offloaded result bodies are not available from this session \u2014 only the "
            "previews on its log remain (InspectLog shows them)");
  // The own store does not hold the other session's blob.
  EXPECT_TRUE(call({{"offload_ref", ref}}).starts_with("failed: could not retrieve `" + ref + "`: "));
}

TEST(RetrieveSchema, DescribesTheSixArguments) {
  const json schema = retrieval::input_schema();
  EXPECT_EQ(schema["required"], json({"offload_ref"}));
  EXPECT_EQ(schema["properties"].size(), 6u);
  EXPECT_EQ(schema["properties"]["limit"]["minimum"], 1);
  EXPECT_EQ(schema["properties"]["max_matches"]["maximum"], 100);
  EXPECT_NE(schema["properties"]["limit"]["description"].get<std::string>().find("capped at 47104."), std::string::npos);
  EXPECT_EQ(schema["properties"]["pattern"]["description"],
            "Optional RE2 regular expression. Searches the entire offload and returns bounded matching lines instead "
            "of an offset window.");
  EXPECT_EQ(Retrieve().gate_subject({{"offload_ref", "x"}}), core::GateSubject{core::GateSubject::Nothing{}});
}

}  // namespace
}  // namespace corvane::tools::retrieve_test
