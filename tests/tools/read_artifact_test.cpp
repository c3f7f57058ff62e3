// ReadArtifact hands `kind` to its reader unchanged and returns the reader's text or refusal as it is.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "tools/read_artifact.h"

namespace corvane::tools::read_artifact_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;

// Refuses "design" with the message a reader gives; any other kind reads as "<kind> body".
class FakeReader final : public ArtifactReader {
 public:
  mutable std::vector<std::string> kinds;
  asio::awaitable<std::expected<std::string, std::string>> read(const core::ToolContext&,
                                                                std::string kind) const override {
    kinds.push_back(kind);
    if (kind == "design") co_return std::unexpected(std::string("The `design` kind is not a file \u2014 read it with the `ReadDesign` tool."));
    co_return kind + " body";
  }
};

std::string call(const ReadArtifact& tool, json args) {
  asio::io_context io;
  core::ToolContext ctx;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    core::ToolResult r = co_await tool.call(std::move(args), ctx, async::CancellationToken());
    if (!r) {
      out = "error: " + r.error().message();
      co_return;
    }
    const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
    out = (r->is_failure() ? "failed: " + r->failure_reason.value_or("?") + " | " : "ok: ") + text;
  });
  io.run();
  return out.value_or("unfinished");
}

TEST(ReadArtifact, PassesKindThroughAndKeepsTheReadersWords) {
  auto reader = std::make_shared<FakeReader>();
  const ReadArtifact tool(reader);
  const std::string rejected =
      "failed: ReadArtifact rejected: `kind` is required | ReadArtifact rejected: `kind` is required";
  EXPECT_EQ(call(tool, {{"kind", 3}}), rejected);
  EXPECT_EQ(call(tool, json::object()), rejected);
  EXPECT_EQ(call(tool, json::array()), rejected);
  EXPECT_TRUE(reader->kinds.empty());

  EXPECT_EQ(call(tool, {{"kind", " spec "}}), "ok:  spec  body");
  EXPECT_EQ(call(tool, {{"kind", ""}}), "ok:  body");
  const std::string refusal = "The `design` kind is not a file \u2014 read it with the `ReadDesign` tool.";
  EXPECT_EQ(call(tool, {{"kind", "design"}}), "failed: " + refusal + " | " + refusal);
  EXPECT_EQ(reader->kinds, (std::vector<std::string>{" spec ", "", "design"}));
  EXPECT_EQ(tool.gate_subject({{"kind", "x"}}), core::GateSubject{core::GateSubject::Nothing{}});
  EXPECT_EQ(tool.input_schema()["required"], json({"kind"}));
}

}  // namespace
}  // namespace corvane::tools::read_artifact_test
