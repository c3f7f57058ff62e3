// The small tools built from their catalogue rows (RecordMemorySummary, OpenDesignDocument, ReportPhase),
// the DeleteProject gate subject, the fixed schemas of their group and a Monitor's closing notice.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/json/writer.h"
#include "tools/catalogue.h"
#include "tools/monitor_notice.h"
#include "tools/open_design_document.h"
#include "tools/oru_tools.h"
#include "tools/record_memory_summary.h"
#include "tools/registry.h"
#include "tools/report_phase.h"
#include "tools/schemas.h"

namespace corvane::tools::small_tools_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;

// "ok: <text>", "failed: <text>" or "error: <message>", and the output when there is one.
struct Outcome {
  std::string text;
  std::optional<core::ToolOutput> output;
};

Outcome call(const Tool& tool, json args) {
  asio::io_context io;
  core::ToolContext ctx;
  std::optional<Outcome> out;
  start(io, [&]() -> asio::awaitable<void> {
    core::ToolResult r = co_await tool.call(std::move(args), ctx, async::CancellationToken());
    if (!r) {
      out = Outcome{"error: " + r.error().message(), std::nullopt};
      co_return;
    }
    const auto& text = std::get<core::ToolBody::Inline>(r->body.value).text;
    out = Outcome{(r->is_failure() ? "failed: " : "ok: ") + text, *r};
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  return out.value_or(Outcome{"unfinished", std::nullopt});
}

std::string compact(const json& value) {
  std::string out;
  corvane::json::Writer(out).value(value);
  return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RecordMemorySummary, AcceptsUpToFourThousandCharactersOnceTrimmed) {
  const RecordMemorySummary tool;
  const std::string refused_missing =
      "error: invalid arguments for `RecordMemorySummary`: missing or empty required string `summary`";
  auto too_long = [](std::size_t n) {
    return "error: invalid arguments for `RecordMemorySummary`: `summary` is " + std::to_string(n) +
           " characters \u2014 a digest must be concise (\u22644000 characters; aim for \u2264300 tokens). Condense "
           "it to the mission outcome, essential evidence, and unresolved blockers or follow-ups, then call again";
  };
  auto recorded = [](std::size_t n) {
    return "ok: Memory summary recorded (" + std::to_string(n) +
           " chars). It is retained when you finish \u2014 no need to repeat it in your answer.";
  };
  struct Case {
    json args;
    std::string expected;
    std::optional<std::string> digest;
  };
  const std::string digest22 = "Fixed the flaky parser";
  const Case cases[] = {
      {json{{"summary", "   "}}, refused_missing, std::nullopt},
      {json{{"summary", ""}}, refused_missing, std::nullopt},
      {json{{"summary", 5}}, refused_missing, std::nullopt},
      {json::object(), refused_missing, std::nullopt},
      {json("summary"), refused_missing, std::nullopt},
      {json{{"summary", "  " + digest22 + " \n"}}, recorded(22), digest22},
      {json{{"summary", repeat("a", 4000)}}, recorded(4000), repeat("a", 4000)},
      {json{{"summary", "\n  " + repeat("a", 4000) + "  \n"}}, recorded(4000), repeat("a", 4000)},
      {json{{"summary", repeat("a", 4001)}}, too_long(4001), std::nullopt},
      // Characters, not bytes: 4,000 two-byte characters pass, 4,001 do not.
      {json{{"summary", repeat("\u00e9", 4000)}}, recorded(4000), repeat("\u00e9", 4000)},
      {json{{"summary", repeat("\u20ac", 4001)}}, too_long(4001), std::nullopt},
  };
  for (const auto& c : cases) {
    const Outcome got = call(tool, c.args);
    EXPECT_EQ(got.text, c.expected) << c.args.dump().substr(0, 60);
    if (got.output) {
      EXPECT_EQ(got.output->memory_summary, c.digest);
    }
  }
  EXPECT_EQ(tool.description(), catalogue::description("RecordMemorySummary"));
  EXPECT_EQ(tool.gate_subject(json::object()), core::GateSubject{core::GateSubject::Nothing{}});
  EXPECT_EQ(compact(tool.input_schema()),
            R"({"properties":{"summary":{"description":"The digest to retain (≤300 tokens): mission outcome )"
            R"(first — what you completed, found, or verified — then essential evidence and any unresolved )"
            R"(blockers or follow-ups.","minLength":1,"type":"string"}},"required":["summary"],"type":"object"})");
}

TEST(OpenDesignDocument, AlwaysOpensAFreshDocument) {
  const OpenDesignDocument tool;
  for (const json& args : {json::object(), json{{"unexpected", 1}}, json(nullptr), json::array()}) {
    const Outcome got = call(tool, args);
    EXPECT_EQ(got.text,
              "ok: Opened a fresh design document \u2014 the canvas is now empty; author the new design into it.");
    ASSERT_TRUE(got.output);
    EXPECT_TRUE(got.output->opens_design_document);
  }
  EXPECT_EQ(tool.name(), "OpenDesignDocument");
  EXPECT_EQ(tool.description(), catalogue::description("OpenDesignDocument"));
  EXPECT_EQ(compact(tool.input_schema()), R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

TEST(Registry, DesignAndMemorySummaryAddersRegisterTheirBuiltTools) {
  auto on = ToolRegistry().with_design_tools(true).with_memory_summary(true);
  EXPECT_NE(on.find("OpenDesignDocument"), nullptr);
  EXPECT_NE(on.find("RecordMemorySummary"), nullptr);
  auto off = ToolRegistry().with_design_tools(false).with_memory_summary(false);
  EXPECT_EQ(off.find("OpenDesignDocument"), nullptr);
  EXPECT_EQ(off.find("RecordMemorySummary"), nullptr);
  EXPECT_FALSE(registry::is_pending("OpenDesignDocument"));
  EXPECT_FALSE(registry::is_pending("RecordMemorySummary"));
}

// Records what reaches it and answers from a script.
class FakeReporter final : public PhaseReporter {
 public:
  std::expected<std::string, std::string> answer = std::string("recorded");
  std::vector<std::string> seen;

  std::expected<std::string, std::string> report_phase(std::string phase, std::string disposition,
                                                       std::optional<std::string> detail) override {
    seen.push_back(phase + "|" + disposition + "|" + (detail ? "<" + *detail + ">" : "none"));
    return answer;
  }
};

TEST(ReportPhase, HandsTheArgumentsToTheReporterAndItsAnswerBack) {
  auto reporter = std::make_shared<FakeReporter>();
  const ReportPhase tool(reporter);
  struct Case {
    json args;
    std::string expected;
    std::optional<std::string> reached;
  };
  const Case cases[] = {
      {json{{"phase", "design"}, {"disposition", "completed"}}, "ok: recorded", "design|completed|none"},
      {json{{"phase", " p "}, {"disposition", "failed"}, {"detail", "  why "}}, "ok: recorded", " p |failed|<  why >"},
      {json{{"phase", ""}, {"disposition", "x"}, {"detail", ""}}, "ok: recorded", "|x|<>"},
      {json{{"phase", "p"}, {"disposition", "skipped"}, {"detail", 5}}, "ok: recorded", "p|skipped|none"},
      {json{{"disposition", "completed"}},
       "error: invalid arguments for `ReportPhase`: missing required string `phase`", std::nullopt},
      {json{{"phase", "p"}, {"disposition", nullptr}},
       "error: invalid arguments for `ReportPhase`: missing required string `disposition`", std::nullopt},
  };
  for (const auto& c : cases) {
    reporter->seen.clear();
    EXPECT_EQ(call(tool, c.args).text, c.expected) << c.args.dump();
    EXPECT_EQ(reporter->seen, c.reached ? std::vector<std::string>{*c.reached} : std::vector<std::string>{});
  }
  reporter->answer = std::unexpected(std::string("unknown disposition `done` (expected completed / failed / skipped)"));
  const Outcome refused = call(tool, json{{"phase", "p"}, {"disposition", "done"}});
  EXPECT_EQ(refused.text, "failed: unknown disposition `done` (expected completed / failed / skipped)");
  ASSERT_TRUE(refused.output);
  EXPECT_EQ(refused.output->failure_reason, "unknown disposition `done` (expected completed / failed / skipped)");

  EXPECT_EQ(tool.description(), catalogue::description("ReportPhase"));
  EXPECT_EQ(tool.gate_subject(json::object()), core::GateSubject{core::GateSubject::OpaqueSideEffect{}});
}

TEST(ReportPhase, Schema) {
  const json schema = report_phase::input_schema();
  EXPECT_EQ(schema["properties"].size(), 3u);
  EXPECT_EQ(schema["required"], json::array({"phase", "disposition"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["disposition"]["enum"], json::array({"completed", "failed", "skipped"}));
  EXPECT_EQ(compact(schema),
            R"({"additionalProperties":false,"properties":{"detail":{"description":"Why — required for )"
            R"(failed / skipped. Optional for completed; use it to pass material verification evidence, especially )"
            R"(an all-applicable-gates-green command/result summary, to the Orchestrator's approval gate.","type":)"
            R"("string"},"disposition":{"description":"How the phase's work ended.","enum":["completed","failed",)"
            R"("skipped"],"type":"string"},"phase":{"description":"The phase you are reporting on — the name )"
            R"(from the turn that handed it to you.","type":"string"}},"required":["phase","disposition"],"type":)"
            R"("object"})");
}

TEST(OruTools, DeleteProjectDescribesTheIrreversibleAction) {
  auto summary = [](const json& args) {
    const auto subject = oru_tools::delete_project_gate_subject(args);
    const auto* described = std::get_if<core::GateSubject::Described>(&subject.value);
    EXPECT_NE(described, nullptr);
    EXPECT_FALSE(described && described->shell);
    return described ? described->summary : std::string();
  };
  const std::string tail = ": purge its event logs and memory \u2014 this cannot be undone";
  EXPECT_EQ(summary(json{{"project_id", "p-1"}}), "IRREVERSIBLY DELETE project p-1" + tail);
  for (const json& args : {json::object(), json{{"project_id", 7}}, json{{"project_id", nullptr}}, json("p-1")}) {
    EXPECT_EQ(summary(args), "IRREVERSIBLY DELETE project <unspecified>" + tail) << args.dump();
  }
}

TEST(Schemas, FixedSchemasOfTheGroup) {
  const std::pair<json, std::string> cases[] = {
      {schema::web_search(),
       R"({"properties":{"query":{"description":"What to search the web for.","type":"string"}},"required":["query"],"type":"object"})"},
      {schema::read_artifact(),
       R"({"additionalProperties":false,"properties":{"kind":{"description":"The artifact kind to read — a )"
       R"(kind listed as a consumed input in the turn that handed you the current phase.","type":"string"}},)"
       R"("required":["kind"],"type":"object"})"},
      {schema::mcp_read_resource(),
       R"({"properties":{"server":{"description":"The connected server's name, as returned by `McpListResources`.",)"
       R"("type":"string"},"uri":{"description":"The resource's URI, as returned by `McpListResources`.","type":)"
       R"("string"}},"required":["server","uri"],"type":"object"})"},
      {schema::mcp_list_resources(),
       R"({"properties":{"query":{"description":"Keywords matched against each resource's server, URI, name, and )"
       R"(description (case-insensitive; every term must match). Omit to list all available MCP resources.",)"
       R"("type":"string"}},"type":"object"})"},
      {schema::compact(),
       R"({"additionalProperties":false,"properties":{"focus":{"description":"Optional emphasis for the upcoming )"
       R"(handoff (e.g. what must not be lost). Echoed in the result so it stays visible; honor it when you write )"
       R"(the handoff.","type":"string"},"handoff":{"description":"The self-handoff your future self continues )"
       R"(from, as free prose. Present means deliver — the boundary commits before your next inference; )"
       R"(absent means trigger.","type":"string"}},"type":"object"})"},
      {schema::check_time(), R"({"properties":{},"type":"object"})"},
      {schema::context_usage(), R"({"properties":{},"type":"object"})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(compact(value), expected);
}

TEST(MonitorNotice, ClosingNoticeText) {
  const std::vector<std::string> none;
  monitor::FinalNotice notice{"mon_3", "build watch", "exited with code 0", 0, std::nullopt, none};
  EXPECT_EQ(monitor::final_notice_text(notice),
            "[monitor mon_3 \u2014 build watch] exited with code 0 \u2014 No transcript file (no offload store wired).");

  const std::vector<std::string> pending = {"line a", "line b"};
  notice.dropped = 4;
  notice.capture_path = "/tmp/staging/1-2-3.tmp";
  notice.pending = pending;
  EXPECT_EQ(monitor::final_notice_text(notice),
            "[monitor mon_3 \u2014 build watch] exited with code 0 (4 lines were dropped as events outran delivery) "
            "\u2014 Full transcript: /tmp/staging/1-2-3.tmp\nline a\nline b");

  std::vector<std::string> many;
  for (int i = 0; i < 103; ++i) many.push_back("e" + std::to_string(i));
  notice.dropped = 0;
  notice.pending = many;
  const std::string text = monitor::final_notice_text(notice);
  EXPECT_TRUE(text.ends_with("\ne98\ne99\n(+3 more undelivered lines \u2014 see the transcript file)")) << text;
  EXPECT_EQ(text.find("e100"), std::string::npos);
  notice.pending = std::span<const std::string>(many).first(100);
  EXPECT_TRUE(monitor::final_notice_text(notice).ends_with("\ne99"));
}

}  // namespace
}  // namespace corvane::tools::small_tools_test
