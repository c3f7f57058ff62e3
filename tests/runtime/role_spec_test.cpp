#include "runtime/role_spec.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/task_dir.h"
#include "tools/definition_records.h"

namespace corvane::runtime {
namespace {

using events::AgentRole;
using events::AgentType;
using M = settings::ModelRole;
using T = AgentType;

const Uuid kRoleId = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");

struct RoleRow {
  T type;
  const char* variant;  // the heading of the role's prompt file
  AgentRole::Value agent_class;
  M model_role;
};

constexpr RoleRow kRoles[] = {
    {T::Orchestrator, "Orchestrator", AgentRole::Orchestrator, M::Orchestrator},
    {T::Leader, "Leader", AgentRole::Leader, M::Leader},
    {T::Designer, "Designer", AgentRole::Worker, M::Designer},
    {T::Planner, "Planner", AgentRole::Planner, M::Planner},
    {T::Implementer, "Implementer", AgentRole::Worker, M::Implementer},
    {T::Auditor, "Auditor", AgentRole::Worker, M::Auditor},
    {T::Inspector, "Inspector", AgentRole::Worker, M::Inspector},
    {T::Documenter, "Documenter", AgentRole::Worker, M::Documenter},
    {T::UiDesigner, "UiDesigner", AgentRole::Worker, M::UiDesigner},
    {T::Verifier, "Verifier", AgentRole::Worker, M::Verifier},
    {T::PlanVerifierGaps, "PlanVerifierGaps", AgentRole::Worker, M::PlanVerifier},
    {T::PlanVerifierScopeCreep, "PlanVerifierScopeCreep", AgentRole::Worker, M::PlanVerifier},
    {T::DesignVerifierGaps, "DesignVerifierGaps", AgentRole::Worker, M::DesignVerifier},
    {T::DesignVerifierScopeCreep, "DesignVerifierScopeCreep", AgentRole::Worker, M::DesignVerifier},
    {T::Explorer, "Explorer", AgentRole::Worker, M::Explorer},
    {T::AuditRunner, "AuditRunner", AgentRole::Worker, M::AuditRunner},
    {T::CheapCoder, "CheapCoder", AgentRole::Worker, M::CheapCoder},
    {T::Adjudicator, "Adjudicator", AgentRole::Worker, M::Adjudicator},
    {T::WorkflowReviewer, "WorkflowReviewer", AgentRole::Worker, M::WorkflowReviewer},
    {T::Researcher, "Researcher", AgentRole::Worker, M::Researcher},
    {T::DesignReviewer, "DesignReviewer", AgentRole::Worker, M::DesignReviewer},
    {T::PlanReviewerOverengineering, "PlanReviewerOverengineering", AgentRole::Worker, M::PlanReviewer},
    {T::PlanReviewerGaps, "PlanReviewerGaps", AgentRole::Worker, M::PlanReviewer},
    {T::PlanReviewerContracts, "PlanReviewerContracts", AgentRole::Worker, M::PlanReviewer},
    {T::PlanReviewerIndustryStandards, "PlanReviewerIndustryStandards", AgentRole::Worker, M::PlanReviewer},
    {T::PartyPooper, "PartyPooper", AgentRole::Worker, M::PartyPooper},
    {T::Detective, "Detective", AgentRole::Worker, M::Detective},
    {T::BugHunter, "BugHunter", AgentRole::Worker, M::BugHunter},
    {T::Observer, "Observer", AgentRole::Worker, M::Observer},
    {T::AllRounder, "AllRounder", AgentRole::Worker, M::AllRounder},
};
static_assert(std::size(kRoles) == T::kCount);

constexpr std::string_view kCoreOpening = "You are one agent in a multi-agent software team.";
constexpr std::string_view kSessionHeading = "## Your session";
constexpr std::string_view kOneShotMark = "This is a one-shot session";
constexpr std::string_view kPersistentMark = "This is a persistent session";

// The prompt is core, then the lifecycle section (when `lifecycle` is given), then the role file, with
// the engine-time placeholders still in it.
void expect_prompt(const std::string& prompt, std::optional<std::string_view> lifecycle, std::string_view heading,
                   const std::string& what) {
  EXPECT_TRUE(prompt.starts_with(kCoreOpening)) << what;
  const auto role_at = prompt.find(heading);
  ASSERT_NE(role_at, std::string::npos) << what;
  const auto session_at = prompt.find(kSessionHeading);
  if (lifecycle) {
    ASSERT_NE(session_at, std::string::npos) << what;
    EXPECT_LT(session_at, role_at) << what;
    EXPECT_NE(prompt.find(*lifecycle), std::string::npos) << what;
  } else {
    EXPECT_TRUE(session_at == std::string::npos || session_at > role_at) << what << ": no lifecycle section";
  }
  for (const char* kept : {"{workspace}", "{os}", "{scratch}", "{home-context}"})
    EXPECT_NE(prompt.find(kept), std::string::npos) << what << " keeps " << kept;
  EXPECT_EQ(prompt.find("{workspace-context}"), std::string::npos) << what;
}

TEST(BuiltinRoleSpec, EveryBuiltInRole) {
  for (const auto& row : kRoles) {
    for (bool one_shot : {false, true}) {
      const std::string what = std::string(row.type.as_str()) + (one_shot ? " one-shot" : " persistent");
      const auto spec = factory::builtin_role_spec(row.type, kRoleId, one_shot);
      EXPECT_EQ(spec.session_name.view(), std::string(row.type.as_str()) + "-" + kRoleId.to_string()) << what;
      EXPECT_EQ(task_dir::session_id_of_name(spec.session_name), kRoleId) << what;
      EXPECT_EQ(spec.agent_class, row.agent_class) << what;
      EXPECT_EQ(spec.model_role, row.model_role) << what;
      EXPECT_EQ(spec.agent_type, row.type) << what;
      EXPECT_EQ(spec.agent_type_byte(), row.type.index()) << what;
      EXPECT_EQ(spec.role_name(), row.type.as_str()) << what;
      EXPECT_EQ(spec.one_shot, one_shot) << what;
      EXPECT_EQ(spec.depth, 0) << what;
      EXPECT_FALSE(spec.allowed_tools || spec.custom_name || spec.group_anchor || spec.parent || spec.workflow_anchor)
          << what;
      std::optional<std::string_view> lifecycle;
      if (one_shot) {
        lifecycle = kOneShotMark;
      } else if (row.type != T::Observer) {
        lifecycle = kPersistentMark;
      }
      expect_prompt(spec.prompt, lifecycle, "# Your role: " + std::string(row.variant), what);
    }
  }
}

TEST(CustomAndOperatorSpecs, ComeFromTheirOwnBuilders) {
  tools::CustomAgentSpec definition;
  definition.kind = "release-notes-writer";
  definition.instructions = "# Release notes\nWrite the notes for {workspace}.";
  definition.tools = std::vector<std::string>{"Read", "Grep"};
  const auto custom = factory::custom_role_spec(definition, kRoleId);
  EXPECT_EQ(custom.session_name.view(), "release-notes-writer-" + kRoleId.to_string());
  EXPECT_EQ(task_dir::session_id_of_name(custom.session_name), kRoleId);
  EXPECT_EQ(custom.custom_name, CompactString("release-notes-writer"));
  EXPECT_EQ(custom.role_name(), "release-notes-writer");
  EXPECT_EQ(custom.kind().as_str(), "release-notes-writer");
  EXPECT_EQ(custom.allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_TRUE(custom.one_shot);
  EXPECT_EQ(custom.agent_class, AgentRole::Worker);
  EXPECT_EQ(custom.model_role, M::CustomAgent);
  EXPECT_FALSE(custom.agent_type);
  EXPECT_EQ(custom.agent_type_byte(), kNoAgentType);
  expect_prompt(custom.prompt, kOneShotMark, "# Release notes\nWrite the notes for {workspace}.", "custom agent");

  definition.tools.reset();
  EXPECT_FALSE(factory::custom_role_spec(definition, kRoleId).allowed_tools) << "no list in the definition, none here";

  const Uuid conversation = *Uuid::parse("0190a1b2-aaaa-7bbb-8ccc-dddddddddddd");
  const auto oru = factory::oru_role_spec(conversation);
  EXPECT_EQ(oru.session_name.view(), "oru-" + conversation.to_string());
  EXPECT_EQ(oru.session_name, factory::oru_conversation_handle(conversation));
  EXPECT_EQ(oru.role_name(), "oru");
  EXPECT_EQ(oru.kind().as_str(), "oru") << "a kind without a type or a name is the operator persona";
  EXPECT_FALSE(oru.custom_name || oru.allowed_tools || oru.agent_type);
  EXPECT_FALSE(oru.one_shot);
  EXPECT_EQ(oru.agent_class, AgentRole::Oru);
  EXPECT_EQ(oru.model_role, M::Oru);
  EXPECT_EQ(oru.agent_type_byte(), kNoAgentType);
  EXPECT_TRUE(oru.prompt.starts_with(kCoreOpening));
  EXPECT_NE(oru.prompt.find("You work across the operator's whole machine"), std::string::npos);
  EXPECT_EQ(oru.prompt.find(kSessionHeading), std::string::npos) << "the persona has no lifecycle section";
}

TEST(WorkflowAnchor, SettledByKind) {
  const AgentHandle group("leader-0190a1b2-1111-7000-8000-000000000001");
  const AgentHandle parent("orchestrator-0190a1b2-2222-7000-8000-000000000002");
  tools::CustomAgentSpec definition;
  definition.kind = "helper";
  struct Case {
    const char* what;
    RoleSpec spec;
    bool group;
    bool parent;
    std::optional<AgentHandle> anchor;  // none: the session's own name
    bool own = false;
  };
  const auto builtin = [](T type) { return factory::builtin_role_spec(type, kRoleId, false); };
  Case cases[] = {
      {"orchestrator", builtin(T::Orchestrator), true, true, std::nullopt, true},
      {"leader with a parent", builtin(T::Leader), false, true, std::nullopt, true},
      {"peer", builtin(T::Implementer), true, true, group},
      {"observer", builtin(T::Observer), false, true, parent},
      {"a session with neither", builtin(T::Researcher), false, false, std::nullopt},
      {"custom agent", factory::custom_role_spec(definition, kRoleId), false, false, std::nullopt},
      {"operator persona", factory::oru_role_spec(kRoleId), false, false, std::nullopt},
  };
  for (auto& c : cases) {
    if (c.group) c.spec.group_anchor = group;
    if (c.parent) c.spec.parent = parent;
    c.spec.workflow_anchor = AgentHandle("stale");  // replaced, whatever it held
    const auto settled = factory::with_workflow_anchor(c.spec);
    if (c.own) {
      EXPECT_EQ(settled.workflow_anchor, c.spec.session_name) << c.what;
    } else {
      EXPECT_EQ(settled.workflow_anchor, c.anchor) << c.what;
    }
  }

  // The standup's builder takes both handles from its request and settles the anchor from them.
  const auto peer = root::build_role_spec({T::Planner, false, group, parent}, kRoleId);
  EXPECT_EQ(peer.group_anchor, group);
  EXPECT_EQ(peer.parent, parent);
  EXPECT_EQ(peer.workflow_anchor, group);
  const auto leader = root::build_role_spec({T::Leader, false, std::nullopt, parent}, kRoleId);
  EXPECT_EQ(leader.workflow_anchor, leader.session_name);
  EXPECT_FALSE(root::build_role_spec({T::Explorer, true, std::nullopt, std::nullopt}, kRoleId).workflow_anchor);
}

}  // namespace
}  // namespace corvane::runtime
