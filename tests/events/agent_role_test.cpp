// Text forms and lookups of roles, agent types and wake reasons.
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "events/agent_role.h"

namespace corvane::events::agent_role_test {

TEST(AgentRoleNames, TextFormsAreLowerCaseAndLookupsAreExact) {
  const std::string_view roles[] = {"orchestrator", "leader", "planner", "worker", "operator", "oru"};
  for (std::size_t i = 0; i < AgentRole::kCount; ++i) {
    AgentRole role = AgentRole::from_index(i);
    EXPECT_EQ(role.as_str(), roles[i]);
    auto back = AgentRole::from_name(roles[i]);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, role);
  }
  EXPECT_EQ(AgentRole::from_name("oru"), AgentRole(AgentRole::Oru));
  EXPECT_FALSE(AgentRole::from_name("Orchestrator").has_value());
  EXPECT_FALSE(AgentRole::from_name("leader ").has_value());
  EXPECT_FALSE(AgentRole::from_name("").has_value());
}

TEST(AgentRoleNames, AgentTypeLookupGivesTheIndexOrThirty) {
  struct Case {
    std::string_view text;
    std::size_t index;
  } cases[] = {
      {"ui-designer", 8},   {"UiDesigner", 30}, {"ui_designer", 30},
      {"plan-reviewer-industry-standards", 24}, {"all-rounder", 29}, {"orchestrator", 0},
      {"oru", 30},          {"", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentType::from_name(c.text), c.index) << c.text;
  for (std::size_t i = 0; i < AgentType::kCount; ++i) {
    EXPECT_EQ(AgentType::from_name(AgentType::from_index(i).as_str()), i);
  }
}

TEST(AgentRoleNames, ReservedNamesCoverTypesPersonaAndTierWords) {
  struct Case {
    std::string_view text;
    bool reserved;
    bool reserved_custom;
  } cases[] = {
      {"oru", true, true},          {"Oru", false, false},       {"operator", false, true},
      {"worker", false, true},      {"leader", true, true},      {"bug-hunter", true, true},
      {"BugHunter", false, false},  {"corvane", false, false},   {"interrupt", false, false},
      {"orx", false, false},        {"my-agent", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentType::is_reserved_name(c.text), c.reserved) << c.text;
    EXPECT_EQ(AgentType::is_reserved_custom_name(c.text), c.reserved_custom) << c.text;
  }
}

TEST(AgentRoleNames, WakeReasonTextFormsAreKebabCase) {
  const std::string_view texts[] = {"interrupt",       "mail",          "claim-granted", "background-complete",
                                    "final-report",    "resume",        "observation",   "compaction-due",
                                    "scheduled-wakeup", "cron-due",     "monitor-event", "workflow-drive",
                                    "escalation-notice"};
  for (std::size_t i = 0; i < WakeReason::kCount; ++i) EXPECT_EQ(WakeReason::from_index(i).as_str(), texts[i]);
}

TEST(AgentRoleNames, JsonUsesTheVariantNameOnly) {
  EXPECT_EQ(json::to_json(AgentRole(AgentRole::Oru)), "\"Oru\"");
  EXPECT_EQ(json::to_json(AgentType(AgentType::UiDesigner)), "\"UiDesigner\"");
  EXPECT_EQ(json::to_json(WakeReason(WakeReason::ClaimGranted)), "\"ClaimGranted\"");
  auto worker = json::from_json<AgentRole>(R"({"Worker":null})");
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(*worker, AgentRole::Worker);
  auto refused = json::from_json<AgentRole>(R"("worker")");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "unknown variant `worker`, expected one of `Orchestrator`, `Leader`, `Planner`, `Worker`, `Operator`, "
            "`Oru` at line 1 column 8");
}

}  // namespace corvane::events::agent_role_test
