#include "tools/skill_tool.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>

#include "base/async/async_testkit.h"
#include "testkit/temp_dir.h"
#include "tools/registry.h"

namespace corvane::tools::skill_tool_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;
namespace fs = std::filesystem;

struct Outcome {
  std::string text;  // "ok: ...", "failed: ..." or "error: ..."
  std::optional<std::string> instructions;
};

class SkillToolTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::shared_ptr<const SkillResolver> resolver =
      SkillResolver::create(dir / "skills", std::nullopt, dir / "builtin-skills");

  Outcome call(const Tool& tool, json args, async::CancellationToken cancel = async::CancellationToken()) {
    asio::io_context io;
    core::ToolContext ctx;
    std::optional<Outcome> out;
    start(io, [&]() -> asio::awaitable<void> {
      core::ToolResult r = co_await tool.call(std::move(args), ctx, cancel);
      if (!r) {
        out = Outcome{"error: " + r.error().message(), std::nullopt};
        co_return;
      }
      const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
      out = Outcome{(r->is_failure() ? "failed: " : "ok: ") + text, r->instructions};
    });
    io.run();  // until the blocking load has come back
    EXPECT_TRUE(out.has_value());
    return out.value_or(Outcome{"unfinished", std::nullopt});
  }
};

TEST_F(SkillToolTest, LoadsByTrimmedNameAndRefusesBadOrHiddenNames) {
  const SkillTool tool(resolver, "bug-hunter");
  const auto loaded = call(tool, json{{"name", "  systematic-debugging \n"}});
  EXPECT_EQ(loaded.text, "ok: Loaded skill `systematic-debugging`. Follow its instructions.");
  ASSERT_TRUE(loaded.instructions.has_value());
  EXPECT_TRUE(loaded.instructions->starts_with("# Systematic debugging"));
  EXPECT_EQ(loaded.instructions->find("Skill files:"), std::string::npos) << "no companions, no footer";

  struct Case {
    json args;
    std::string text;
  };
  const Case cases[] = {
      {json{{"name", 5}}, "error: invalid arguments for `Skill`: missing or empty string `name`"},
      {json{{"name", ""}}, "error: invalid arguments for `Skill`: missing or empty string `name`"},
      {json{{"name", "   "}}, "error: invalid arguments for `Skill`: missing or empty string `name`"},
      {json::array(), "error: invalid arguments for `Skill`: missing or empty string `name`"},
      // Hidden from the role reads exactly like unknown.
      {json{{"name", "security-audit"}}, "failed: no skill named `security-audit`"},
      {json{{"name", "no-such-skill"}}, "failed: no skill named `no-such-skill`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(tool, c.args).text, c.text) << c.args.dump();
}

TEST_F(SkillToolTest, APreCancelledCallFailsAsCancelledBeforeLookingAtItsArguments) {
  const SkillTool tool(resolver, "bug-hunter");
  async::CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(call(tool, json::object(), stop).text, "error: tool `Skill` cancelled before completion");
}

TEST_F(SkillToolTest, CompanionsComeWithTheFooterAndAreWrittenOut) {
  const SkillTool tool(resolver, "implementer");
  const auto loaded = call(tool, json{{"name", "write-tests"}});
  ASSERT_TRUE(loaded.instructions.has_value());
  EXPECT_NE(loaded.instructions->find("`" + (dir / "builtin-skills" / "write-tests").string() + "`"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "builtin-skills" / "write-tests" / "REFERENCE.md"));
}

TEST_F(SkillToolTest, DescriptionListsTheRolesSkillsWhenMade) {
  const SkillTool bug_hunter(resolver, "bug-hunter");
  EXPECT_TRUE(std::string(bug_hunter.description())
                  .ends_with("\n\nAvailable skills:\n- `systematic-debugging`: Use when a failure's cause is unknown, "
                             "to find it by reproduction, hypotheses and controlled experiments instead of "
                             "guessing."));
  const SkillTool nobody(resolver, "documenter");
  EXPECT_EQ(nobody.description(),
            "Load a named skill — a reusable set of instructions for a specific kind of task — and follow it yourself "
            "in this session. Pass the skill's `name`; its instructions are added to your context as guidance for "
            "the current work. Use this when a skill matches the task at hand.");
  EXPECT_EQ(nobody.input_schema(),
            json::parse(R"({"type":"object","properties":{"name":{"type":"string",)"
                        R"("description":"The name of the skill to load."}},"required":["name"]})"));
  EXPECT_TRUE(std::holds_alternative<core::GateSubject::Nothing>(nobody.gate_subject(json::object()).value));
}

TEST_F(SkillToolTest, TheRegistryAddsSkillOnlyWithAResolver) {
  auto with = ToolRegistry().with_skill(resolver, "leader");
  EXPECT_NE(with.find("Skill"), nullptr);
  EXPECT_FALSE(registry::is_pending("Skill"));
  auto without = ToolRegistry().with_skill(nullptr, "leader");
  EXPECT_EQ(without.find("Skill"), nullptr);
}

}  // namespace
}  // namespace corvane::tools::skill_tool_test
