#include "events/agent_role.h"

#include <array>

#include "base/json/enums.h"

namespace corvane::events {

namespace {

constexpr std::string_view kRoleJson[] = {"Orchestrator", "Leader", "Planner", "Worker", "Operator", "Oru"};
constexpr std::string_view kRoleText[] = {"orchestrator", "leader", "planner", "worker", "operator", "oru"};
static_assert(std::size(kRoleJson) == AgentRole::kCount && std::size(kRoleText) == AgentRole::kCount);
constexpr json::EnumDesc kRoleDesc{"AgentRole", kRoleJson};

constexpr std::string_view kTypeJson[] = {
    "Orchestrator",
    "Leader",
    "Designer",
    "Planner",
    "Implementer",
    "Auditor",
    "Inspector",
    "Documenter",
    "UiDesigner",
    "Verifier",
    "PlanVerifierGaps",
    "PlanVerifierScopeCreep",
    "DesignVerifierGaps",
    "DesignVerifierScopeCreep",
    "Explorer",
    "AuditRunner",
    "CheapCoder",
    "Adjudicator",
    "WorkflowReviewer",
    "Researcher",
    "DesignReviewer",
    "PlanReviewerOverengineering",
    "PlanReviewerGaps",
    "PlanReviewerContracts",
    "PlanReviewerIndustryStandards",
    "PartyPooper",
    "Detective",
    "BugHunter",
    "Observer",
    "AllRounder",
};
constexpr std::string_view kTypeText[] = {
    "orchestrator",
    "leader",
    "designer",
    "planner",
    "implementer",
    "auditor",
    "inspector",
    "documenter",
    "ui-designer",
    "verifier",
    "plan-verifier-gaps",
    "plan-verifier-scope-creep",
    "design-verifier-gaps",
    "design-verifier-scope-creep",
    "explorer",
    "audit-runner",
    "cheap-coder",
    "adjudicator",
    "workflow-reviewer",
    "researcher",
    "design-reviewer",
    "plan-reviewer-overengineering",
    "plan-reviewer-gaps",
    "plan-reviewer-contracts",
    "plan-reviewer-industry-standards",
    "party-pooper",
    "detective",
    "bug-hunter",
    "observer",
    "all-rounder",
};
static_assert(std::size(kTypeJson) == AgentType::kCount && std::size(kTypeText) == AgentType::kCount);
constexpr json::EnumDesc kTypeDesc{"AgentType", kTypeJson};

constexpr std::string_view kWakeJson[] = {
    "Interrupt",     "Mail",    "ClaimGranted", "BackgroundComplete", "FinalReport",   "Resume",          "Observation",
    "CompactionDue", "ScheduledWakeup", "CronDue", "MonitorEvent",    "WorkflowDrive", "EscalationNotice",
};
constexpr std::string_view kWakeText[] = {
    "interrupt",      "mail",             "claim-granted", "background-complete", "final-report",
    "resume",         "observation",      "compaction-due", "scheduled-wakeup",   "cron-due",
    "monitor-event",  "workflow-drive",   "escalation-notice",
};
static_assert(std::size(kWakeJson) == WakeReason::kCount && std::size(kWakeText) == WakeReason::kCount);
constexpr json::EnumDesc kWakeDesc{"WakeReason", kWakeJson};

}  // namespace

std::string_view AgentRole::as_str() const { return kRoleText[v_]; }

std::optional<AgentRole> AgentRole::from_name(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kRoleText[i] == text) return from_index(i);
  }
  return std::nullopt;
}

const json::EnumDesc& AgentRole::json_enum() { return kRoleDesc; }

std::string_view AgentType::as_str() const { return kTypeText[v_]; }

std::size_t AgentType::from_name(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kTypeText[i] == text) return i;
  }
  return kCount;
}

bool AgentType::is_reserved_name(std::string_view text) {
  // No type's text form has three bytes, so a three-byte text is reserved only as the persona's name.
  if (text.size() == 3) return text == "oru";
  return from_name(text) != kCount;
}

bool AgentType::is_reserved_custom_name(std::string_view text) {
  return is_reserved_name(text) || text == "operator" || text == "worker";
}

const json::EnumDesc& AgentType::json_enum() { return kTypeDesc; }

std::string_view WakeReason::as_str() const { return kWakeText[v_]; }

const json::EnumDesc& WakeReason::json_enum() { return kWakeDesc; }

}  // namespace corvane::events
