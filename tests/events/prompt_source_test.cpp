// Prompt sources: JSON forms, display labels, "From: " headers, tags and the tag parser.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "events/prompt_source.h"
#include "events/wire_check.h"

namespace corvane::events::prompt_source_test {

using wire_check::golden;
using wire_check::run_golden;
using wire_check::run_reads;
using PS = PromptSource;

PS op(std::string_view channel) { return PS{PS::Operator{CompactString(channel)}}; }
PS agent(std::string_view handle, AgentRole role) { return PS{PS::Agent{CompactString(handle), role}}; }
PS system(WakeReason reason, std::optional<std::string_view> for_agent = std::nullopt) {
  PS::Corvane c{reason, std::nullopt};
  if (for_agent) c.accountable_agent = CompactString(*for_agent);
  return PS{c};
}

TEST(PromptSource, GoldenForms) {
  run_golden({
      golden(op(PS::kDesktopChannel), R"({"Operator":{"channel":"desktop"}})"),
      golden(op(""), R"({"Operator":{"channel":""}})"),
      golden(agent("impl-2", AgentRole::Worker), R"({"Agent":{"handle":"impl-2","role":"Worker"}})"),
      golden(system(WakeReason::Mail), R"({"Corvane":{"reason":"Mail","accountable_agent":null}})"),
      golden(system(WakeReason::CronDue, "lead-1"), R"({"Corvane":{"reason":"CronDue","accountable_agent":"lead-1"}})"),
  });
}

TEST(PromptSource, ReadForms) {
  // Without the key, or null, there is no accountable agent; written back, the key holds null.
  wire_check::expect_reads_as(R"({"Corvane":{"reason":"Mail"}})", system(WakeReason::Mail));
  wire_check::expect_reads_as(R"({"Corvane":["Mail",null]})", system(WakeReason::Mail));
  EXPECT_EQ(json::to_json(*json::from_json<PS>(R"({"Corvane":{"reason":"Mail"}})")),
            R"({"Corvane":{"reason":"Mail","accountable_agent":null}})");
  wire_check::expect_reads_as(R"({"Operator":["x"]})", op("x"));
  wire_check::expect_reads_as(R"({"Agent":{"role":{"Leader":null},"extra":[{}],"handle":"h"}})", agent("h", AgentRole::Leader));
  wire_check::expect_reads_as(" \t{ \"Operator\" :\r\n{\"channel\" : \"x\"}\n}\n", op("x"));
  run_reads<PS>({
      {R"({"Corvane":["Mail"]})",
       "invalid length 1, expected struct variant PromptSource::Corvane with 2 elements at line 1 column 19"},
      {R"({"Operator":[]})", "invalid length 0, expected struct variant PromptSource::Operator with 1 element at line 1 column 14"},
      {R"({"Agent":["h"]})", "invalid length 1, expected struct variant PromptSource::Agent with 2 elements at line 1 column 14"},
      {R"({"Agent":{"handle":"h","role":"leader"}})",
       "unknown variant `leader`, expected one of `Orchestrator`, `Leader`, `Planner`, `Worker`, `Operator`, `Oru` at "
       "line 1 column 38"},
      {R"({"Agent":{"role":"Leader"}})", "missing field `handle` at line 1 column 26"},
      {R"({"Corvane":{"reason":"mail"}})",
       "unknown variant `mail`, expected one of `Interrupt`, `Mail`, `ClaimGranted`, `BackgroundComplete`, "
       "`FinalReport`, `Resume`, `Observation`, `CompactionDue`, `ScheduledWakeup`, `CronDue`, `MonitorEvent`, "
       "`WorkflowDrive`, `EscalationNotice` at line 1 column 27"},
      {R"({"Corvane":{"accountable_agent":"a"}})", "missing field `reason` at line 1 column 36"},
      {R"({"Operator":{"channel":"a","channel":"b"}})", "duplicate field `channel` at line 1 column 36"},
      {R"({"Operator":{"channel":null}})", "invalid type: null, expected a string at line 1 column 27"},
      {R"("Operator")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {"null", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {R"({"operator":{"channel":"x"}})",
       "unknown variant `operator`, expected one of `Operator`, `Agent`, `Corvane` at line 1 column 11"},
      {R"({"Operator":{"channel":"x"},"Agent":{}})", "expected value at line 1 column 27"},
      {R"({"Operator":{"channel":"x"}} x)", "trailing characters at line 1 column 30"},
      {"{\f\"Operator\":{\"channel\":\"x\"}}", "key must be a string at line 1 column 2"},
  });
}

TEST(PromptSource, LabelsHeadersAndTags) {
  struct Case {
    PS source;
    std::string_view label;
    std::string_view tag;
  } cases[] = {
      {op(PS::kDesktopChannel), "operator (desktop)", "operator:desktop"},
      {op("phone"), "operator (phone)", "operator:phone"},
      {op("Desktop"), "operator (Desktop)", "operator:Desktop"},
      {op(""), "operator ()", "operator:"},
      {op("a:b"), "operator (a:b)", "operator:a:b"},
      {agent("impl-2", AgentRole::Worker), "impl-2 (worker)", "agent:impl-2:worker"},
      {agent("", AgentRole::Leader), " (leader)", "agent::leader"},
      {agent("me", AgentRole::Oru), "me (oru)", "agent:me:oru"},
      {system(WakeReason::Mail), "corvane (mail)", "corvane:mail"},
      {system(WakeReason::CronDue, "h"), "corvane (cron-due, for h)", "corvane:cron-due:for:h"},
      {system(WakeReason::ClaimGranted, ""), "corvane (claim-granted, for )", "corvane:claim-granted:for:"},
      {system(WakeReason::EscalationNotice, "x:for:y"), "corvane (escalation-notice, for x:for:y)",
       "corvane:escalation-notice:for:x:for:y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(c.source.label(), c.label);
    EXPECT_EQ(c.source.from_header(), "From: " + std::string(c.label));
    EXPECT_EQ(c.source.tag(), c.tag);
    // Every tag here parses back to its source.
    auto back = PS::parse_tag(c.tag);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.source);
    EXPECT_EQ(PS::label_from_tag(c.tag), c.label);
  }
}

TEST(PromptSource, TagParser) {
  struct Case {
    std::string_view text;
    std::optional<PS> parsed;
  } cases[] = {
      {"operator:", op("")},
      {"operato", std::nullopt},
      {"Operator:x", std::nullopt},
      {"agent::leader", agent("", AgentRole::Leader)},
      {"agent:h:Leader", std::nullopt},
      {"agent:h", std::nullopt},
      {"agent:", std::nullopt},
      {"agent:a:b:worker", std::nullopt},  // a handle with a colon does not come back
      {"agent:h:worker ", std::nullopt},
      {"corvane:mail", system(WakeReason::Mail)},
      {"corvane:mail:for:", system(WakeReason::Mail, "")},
      {"corvane:Mail", std::nullopt},
      {"corvane:", std::nullopt},
      {"corvane:bogus:for:h", std::nullopt},
      {"corvane:mail:fo", std::nullopt},
      {"corvane:cron_due", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = PS::parse_tag(c.text);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.text;
    if (parsed) {
      EXPECT_TRUE(*parsed == *c.parsed) << c.text;
    }
  }
  // A text that is no tag is shown as it is.
  EXPECT_EQ(PS::label_from_tag("hello"), "hello");
  EXPECT_EQ(PS::label_from_tag("agent:a:b:worker"), "agent:a:b:worker");
  EXPECT_EQ(PS::label_from_tag("corvane:cron-due:for:h"), "corvane (cron-due, for h)");
  // The agent source whose handle holds a colon writes a tag that does not parse back.
  EXPECT_FALSE(PS::parse_tag(agent("a:b", AgentRole::Worker).tag()).has_value());
}

}  // namespace corvane::events::prompt_source_test
