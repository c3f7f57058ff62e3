// Every fieldless enumeration of the payload set: its names in order, round trips and refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/enums.h"
#include "events/agent_role.h"
#include "events/enums.h"

namespace corvane::events::enums_test {

using json::from_json;
using json::to_json;

struct Vocabulary {
  std::string_view type;
  std::vector<std::string_view> names;
  // Writes variant i, reads the text back and returns the index read (or the failure text).
  std::string (*round_trip)(std::size_t i);
  std::string (*read)(std::string_view text);
  const json::EnumDesc& (*desc)();
};

template <class E>
std::string round_trip_of(std::size_t i) {
  E value{};
  if constexpr (std::is_enum_v<E>) {
    value = static_cast<E>(i);
  } else {
    value = E::from_index(i);
  }
  auto back = from_json<E>(to_json(value));
  if (!back) return back.error().message();
  if constexpr (std::is_enum_v<E>) {
    return std::to_string(static_cast<std::size_t>(*back));
  } else {
    return std::to_string(back->index());
  }
}

template <class E>
std::string read_of(std::string_view text) {
  auto v = from_json<E>(text);
  if (!v) return v.error().message();
  if constexpr (std::is_enum_v<E>) {
    return std::to_string(static_cast<std::size_t>(*v));
  } else {
    return std::to_string(v->index());
  }
}

template <class E>
const json::EnumDesc& desc_of() {
  if constexpr (std::is_enum_v<E>) {
    return json_enum(E{});
  } else {
    return E::json_enum();
  }
}

template <class E>
Vocabulary vocab(std::string_view type, std::vector<std::string_view> names) {
  return Vocabulary{type, std::move(names), &round_trip_of<E>, &read_of<E>, &desc_of<E>};
}

const std::vector<Vocabulary>& vocabularies() {
  static const std::vector<Vocabulary> all = {
      vocab<AgentRole>("AgentRole", {"Orchestrator", "Leader", "Planner", "Worker", "Operator", "Oru"}),
      vocab<AgentType>("AgentType",
                       {"Orchestrator", "Leader", "Designer", "Planner", "Implementer", "Auditor", "Inspector",
                        "Documenter", "UiDesigner", "Verifier", "PlanVerifierGaps", "PlanVerifierScopeCreep",
                        "DesignVerifierGaps", "DesignVerifierScopeCreep", "Explorer", "AuditRunner", "CheapCoder",
                        "Adjudicator", "WorkflowReviewer", "Researcher", "DesignReviewer",
                        "PlanReviewerOverengineering", "PlanReviewerGaps", "PlanReviewerContracts",
                        "PlanReviewerIndustryStandards", "PartyPooper", "Detective", "BugHunter", "Observer",
                        "AllRounder"}),
      vocab<WakeReason>("WakeReason", {"Interrupt", "Mail", "ClaimGranted", "BackgroundComplete", "FinalReport",
                                       "Resume", "Observation", "CompactionDue", "ScheduledWakeup", "CronDue",
                                       "MonitorEvent", "WorkflowDrive", "EscalationNotice"}),
      vocab<ObserverVerdictKind>("ObserverVerdictKind",
                                 {"SelfMisalignment", "MissingContext", "CrossAgentDivergence", "SupervisorDrift",
                                  "LowQualityWork", "RuleViolation", "FalseProvenance", "RoleViolation",
                                  "UnauthorizedDestructiveAction", "ApproachChurn", "Overengineering",
                                  "ProcessTheater"}),
      vocab<EndpointKind>("EndpointKind", {"openrouter", "openai_plan", "xai_plan", "kimi_plan", "minimax_plan"}),
      vocab<PlanProviderKind>("PlanProviderKind", {"openai", "xai", "kimi", "minimax"}),
      vocab<SenderRelation>("SenderRelation", {"DirectSupervisor", "OrganizationalAncestor", "Dispatcher",
                                               "DirectReport", "Descendant", "Delegate", "Peer"}),
      vocab<FinishReason>("FinishReason", {"Stop", "Length", "ToolCalls", "ContentFilter", "Error"}),
      vocab<TurnFailureKind>("TurnFailureKind",
                             {"RateLimited", "OutOfCredits", "Auth", "PlanRateLimited", "PlanAuth", "Other"}),
      vocab<ChildRole>("ChildRole", {"SubAgent", "Leader", "Peer", "Observer"}),
      vocab<ConsolidationKind>("ConsolidationKind", {"Pre", "Final"}),
      vocab<ExpectedKind>("ExpectedKind", {"None", "Ack", "Answer"}),
      vocab<TodoStatus>("TodoStatus", {"Pending", "InProgress", "Completed"}),
      vocab<FileChangeKind>("FileChangeKind", {"Created", "Modified", "Removed"}),
      vocab<PermissionMode>("PermissionMode", {"auto", "rules_only", "accept_all"}),
      vocab<ApprovalFloor>("ApprovalFloor", {"Leader", "Orchestrator", "Operator"}),
      vocab<DesignNodeKind>("DesignNodeKind", {"design", "feature", "task", "aspect", "item", "surface"}),
      vocab<DesignNodeStatus>("DesignNodeStatus", {"draft", "confirmed", "changed"}),
      vocab<DesignFacet>("DesignFacet", {"happy-path", "edge-cases", "rules"}),
      vocab<DesignProvenance>("DesignProvenance", {"stated", "sensible-default", "assumed", "needs-your-call"}),
      vocab<AdjudicationDecision>("AdjudicationDecision", {"Proceed", "Abort"}),
  };
  return all;
}

std::string listed(const std::vector<std::string_view>& names) {
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The same name with the case of its first letter flipped.
std::string flipped_case(std::string_view name) {
  std::string s(name);
  s[0] = static_cast<char>(s[0] >= 'a' && s[0] <= 'z' ? s[0] - 32 : s[0] + 32);
  return s;
}

TEST(EventEnums, EveryNameIsListedInOrderAndRoundTrips) {
  for (const auto& v : vocabularies()) {
    const auto& desc = v.desc();
    ASSERT_EQ(desc.names.size(), v.names.size()) << v.type;
    for (std::size_t i = 0; i < v.names.size(); ++i) {
      EXPECT_EQ(desc.names[i], v.names[i]) << v.type << " #" << i;
      EXPECT_EQ(v.round_trip(i), std::to_string(i)) << v.type << " " << v.names[i];
      EXPECT_EQ(v.read("{\"" + std::string(v.names[i]) + "\":null}"), std::to_string(i)) << v.type;
    }
  }
}

TEST(EventEnums, WrongCaseAndUnknownNamesAreRefusedWithEveryName) {
  for (const auto& v : vocabularies()) {
    for (std::string_view name : v.names) {
      const std::string wrong = flipped_case(name);
      const std::string text = "\"" + wrong + "\"";
      EXPECT_EQ(v.read(text), "unknown variant `" + wrong + "`, expected " + listed(v.names) +
                                  " at line 1 column " + std::to_string(text.size()))
          << v.type;
    }
    EXPECT_EQ(v.read("\"Unknown\""), "unknown variant `Unknown`, expected " + listed(v.names) +
                                         " at line 1 column 9")
        << v.type;
    EXPECT_EQ(v.read("null"), "expected value at line 1 column 1") << v.type;
    EXPECT_EQ(v.read("0"), "expected value at line 1 column 1") << v.type;
  }
}

TEST(EventEnums, OtherSpellingsOfTheSameIdeasAreRefused) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view outcome;
  } cases[] = {
      {&read_of<EndpointKind>, R"("openai")",
       "unknown variant `openai`, expected one of `openrouter`, `openai_plan`, `xai_plan`, `kimi_plan`, "
       "`minimax_plan` at line 1 column 8"},
      {&read_of<PlanProviderKind>, R"("openai_plan")",
       "unknown variant `openai_plan`, expected one of `openai`, `xai`, `kimi`, `minimax` at line 1 column 13"},
      {&read_of<PlanProviderKind>, R"("openrouter")",
       "unknown variant `openrouter`, expected one of `openai`, `xai`, `kimi`, `minimax` at line 1 column 12"},
      {&read_of<SenderRelation>, R"("PeerObserver")",
       "unknown variant `PeerObserver`, expected one of `DirectSupervisor`, `OrganizationalAncestor`, "
       "`Dispatcher`, `DirectReport`, `Descendant`, `Delegate`, `Peer` at line 1 column 14"},
      {&read_of<TodoStatus>, R"("in_progress")",
       "unknown variant `in_progress`, expected one of `Pending`, `InProgress`, `Completed` at line 1 column 13"},
      {&read_of<TodoStatus>, R"(" Pending")",
       "unknown variant ` Pending`, expected one of `Pending`, `InProgress`, `Completed` at line 1 column 10"},
      {&read_of<TurnFailureKind>, R"("Stop")",
       "unknown variant `Stop`, expected one of `RateLimited`, `OutOfCredits`, `Auth`, `PlanRateLimited`, "
       "`PlanAuth`, `Other` at line 1 column 6"},
      {&read_of<AgentType>, R"("ui-designer")",
       "unknown variant `ui-designer`, expected one of `Orchestrator`, `Leader`, `Designer`, `Planner`, "
       "`Implementer`, `Auditor`, `Inspector`, `Documenter`, `UiDesigner`, `Verifier`, `PlanVerifierGaps`, "
       "`PlanVerifierScopeCreep`, `DesignVerifierGaps`, `DesignVerifierScopeCreep`, `Explorer`, `AuditRunner`, "
       "`CheapCoder`, `Adjudicator`, `WorkflowReviewer`, `Researcher`, `DesignReviewer`, "
       "`PlanReviewerOverengineering`, `PlanReviewerGaps`, `PlanReviewerContracts`, "
       "`PlanReviewerIndustryStandards`, `PartyPooper`, `Detective`, `BugHunter`, `Observer`, `AllRounder` "
       "at line 1 column 13"},
      {&read_of<WakeReason>, R"("claim-granted")",
       "unknown variant `claim-granted`, expected one of `Interrupt`, `Mail`, `ClaimGranted`, "
       "`BackgroundComplete`, `FinalReport`, `Resume`, `Observation`, `CompactionDue`, `ScheduledWakeup`, "
       "`CronDue`, `MonitorEvent`, `WorkflowDrive`, `EscalationNotice` at line 1 column 15"},
      {&read_of<AdjudicationDecision>, R"({"abort":null})",
       "unknown variant `abort`, expected `Proceed` or `Abort` at line 1 column 8"},
      {&read_of<AdjudicationDecision>, R"({"Abort":{}})", "invalid type: map, expected unit at line 1 column 9"},
      {&read_of<ExpectedKind>, "null", "expected value at line 1 column 1"},
      {&read_of<FinishReason>, R"("St\u006fp")", "0"},
      {&read_of<ConsolidationKind>, " { \"Final\" : null } ", "1"},
      {&read_of<PermissionMode>, R"({"rules_only":false})",
       "invalid type: boolean `false`, expected unit at line 1 column 19"},
      {&read_of<PermissionMode>, R"({"auto":null,"accept_all":null})", "expected value at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(EventEnums, DefaultsAreTheFirstVariant) {
  EXPECT_EQ(to_json(EndpointKind{}), "\"openrouter\"");
  EXPECT_EQ(to_json(ExpectedKind::None), "\"None\"");
  EXPECT_EQ(to_json(TodoStatus::InProgress), "\"InProgress\"");
}

}  // namespace corvane::events::enums_test
