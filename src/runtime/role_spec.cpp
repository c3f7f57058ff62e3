#include "runtime/role_spec.h"

#include <array>
#include <utility>

#include "runtime/role_handle.h"
#include "tools/agent_prompts.h"
#include "tools/definition_records.h"

namespace corvane::runtime {

namespace {

using T = events::AgentType;
using M = settings::ModelRole;

// In AgentType order.
constexpr std::array<M, T::kCount> kModelRoles = {
    M::Orchestrator,   M::Leader,         M::Designer,       M::Planner,        M::Implementer,
    M::Auditor,        M::Inspector,      M::Documenter,     M::UiDesigner,     M::Verifier,
    M::PlanVerifier,   M::PlanVerifier,   M::DesignVerifier, M::DesignVerifier, M::Explorer,
    M::AuditRunner,    M::CheapCoder,     M::Adjudicator,    M::WorkflowReviewer, M::Researcher,
    M::DesignReviewer, M::PlanReviewer,   M::PlanReviewer,   M::PlanReviewer,   M::PlanReviewer,
    M::PartyPooper,    M::Detective,      M::BugHunter,      M::Observer,       M::AllRounder,
};

constexpr std::string_view kOru = "oru";

AgentHandle name_with_id(std::string_view prefix, const Uuid& id) {
  std::string text;
  text.reserve(prefix.size() + 37);
  text += prefix;
  text += '-';
  text += id.to_string();
  return AgentHandle(text);
}

}  // namespace

std::string_view AgentKind::as_str() const {
  if (builtin) return builtin->as_str();
  if (custom_name) return custom_name->view();
  return kOru;
}

std::string_view RoleSpec::role_name() const {
  if (agent_type) return agent_type->as_str();
  if (custom_name) return custom_name->view();
  return kOru;
}

namespace factory {

events::AgentRole agent_class(events::AgentType type) {
  switch (type) {
    case T::Orchestrator:
      return events::AgentRole::Orchestrator;
    case T::Leader:
      return events::AgentRole::Leader;
    case T::Planner:
      return events::AgentRole::Planner;
    default:
      return events::AgentRole::Worker;
  }
}

settings::ModelRole model_role(events::AgentType type) { return kModelRoles[type.index()]; }

RoleSpec builtin_role_spec(events::AgentType type, const Uuid& session_id, bool one_shot) {
  RoleSpec spec;
  spec.prompt = tools::agent_prompts::builtin_role_prompt(type, one_shot);
  spec.session_name = role_handle(type, session_id);
  spec.one_shot = one_shot;
  spec.agent_class = agent_class(type);
  spec.model_role = model_role(type);
  spec.agent_type = type;
  return spec;
}

RoleSpec custom_role_spec(const tools::CustomAgentSpec& definition, const Uuid& session_id) {
  RoleSpec spec;
  spec.prompt = tools::agent_prompts::one_shot_prompt(definition.instructions);
  spec.allowed_tools = definition.tools;
  spec.session_name = name_with_id(definition.kind, session_id);
  spec.custom_name = CompactString(definition.kind);
  spec.one_shot = true;
  spec.agent_class = events::AgentRole::Worker;
  spec.model_role = settings::ModelRole::CustomAgent;
  return spec;
}

AgentHandle oru_conversation_handle(const Uuid& conversation_id) { return name_with_id(kOru, conversation_id); }

RoleSpec oru_role_spec(const Uuid& conversation_id) {
  RoleSpec spec;
  spec.prompt = tools::agent_prompts::oru_prompt();
  spec.session_name = oru_conversation_handle(conversation_id);
  spec.one_shot = false;
  spec.agent_class = events::AgentRole::Oru;
  spec.model_role = settings::ModelRole::Oru;
  return spec;
}

RoleSpec with_workflow_anchor(RoleSpec spec) {
  if (spec.agent_type && (*spec.agent_type == T::Orchestrator || *spec.agent_type == T::Leader)) {
    spec.workflow_anchor = spec.session_name;
  } else if (spec.group_anchor) {
    spec.workflow_anchor = spec.group_anchor;
  } else {
    spec.workflow_anchor = spec.parent;
  }
  return spec;
}

}  // namespace factory

namespace root {

RoleSpec build_role_spec(const RoleRequest& request, const Uuid& session_id) {
  RoleSpec spec = factory::builtin_role_spec(request.type, session_id, request.one_shot);
  spec.group_anchor = request.group_anchor;
  spec.parent = request.parent;
  return factory::with_workflow_anchor(std::move(spec));
}

}  // namespace root

}  // namespace corvane::runtime
