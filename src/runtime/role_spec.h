#pragma once
// RoleSpec: the role record every session engine is built from (its prompt, name, class, model role,
// lifecycle, anchors and nesting depth), and the three builders that make one: a built-in role, a custom
// agent, the operator persona. A role is a value: built once per session and consumed by the engine build.
//
//   auto spec = factory::builtin_role_spec(events::AgentType::Implementer, session_id, /*one_shot=*/false);
//   spec.group_anchor = leader; spec.parent = leader;
//   spec = factory::with_workflow_anchor(std::move(spec));     // the standup sets the anchor last
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/compact_string.h"
#include "base/uuid.h"
#include "events/agent_role.h"
#include "runtime/pause_scope.h"
#include "settings/document/model_role.h"

namespace corvane::tools {
struct CustomAgentSpec;
}

namespace corvane::runtime {

// The agent-type byte of the kinds that are no built-in role: custom agents and the operator persona.
inline constexpr std::uint8_t kNoAgentType = 30;

// A session's role as the rest of the system sees it: a built-in type, a custom agent (by its name), or,
// with neither, the operator persona.
struct AgentKind {
  std::optional<events::AgentType> builtin;
  std::optional<CompactString> custom_name;  // only without a built-in type

  // The built-in type's kebab name, the custom agent's name, or "oru".
  std::string_view as_str() const;
  // 0..29 for a built-in type, kNoAgentType otherwise.
  std::uint8_t index() const { return builtin ? static_cast<std::uint8_t>(builtin->index()) : kNoAgentType; }
};

struct RoleSpec {
  // The composed system prompt; "{workspace}", "{os}", "{scratch}" and "{home-context}" are filled by the
  // engine build.
  std::string prompt;
  // Only custom agents carry one: their definition's tool list.
  std::optional<std::vector<std::string>> allowed_tools;
  // The role name, a hyphen and the session id ("oru-" and the conversation id for the operator persona).
  AgentHandle session_name;
  std::optional<CompactString> custom_name;
  // Absent when made; the standup sets them. The group anchor names the session's observation group; the
  // parent is the session it reports to.
  std::optional<AgentHandle> group_anchor;
  std::optional<AgentHandle> parent;
  // Set by factory::with_workflow_anchor (a spawned subagent takes its parent's); sessions with the same
  // anchor may inspect each other's logs.
  std::optional<AgentHandle> workflow_anchor;
  bool one_shot = false;
  events::AgentRole agent_class = events::AgentRole::Worker;
  settings::ModelRole model_role = settings::ModelRole::CustomAgent;
  // None for custom agents and the operator persona (the byte kNoAgentType).
  std::optional<events::AgentType> agent_type;
  // 0 when made; a spawned subagent's is its spawner's plus one.
  std::uint8_t depth = 0;

  AgentKind kind() const { return AgentKind{agent_type, agent_type ? std::nullopt : custom_name}; }
  // The name the role goes by: the kebab name, the custom name, or "oru".
  std::string_view role_name() const;
  std::uint8_t agent_type_byte() const { return kind().index(); }
};

namespace factory {

// The class of a built-in type: Orchestrator, Leader and Planner have their own, every other is a Worker.
events::AgentRole agent_class(events::AgentType type);
// The settings key a built-in type's model binding is found under (the four plan reviewers share
// plan_reviewer, the two plan verifiers plan_verifier, the two design verifiers design_verifier).
settings::ModelRole model_role(events::AgentType type);

// A built-in role: its composed prompt (core, lifecycle, role), "<kebab name>-<session id>", its
// class and model role, `one_shot` as given, depth 0, no custom name, anchors or tool list.
RoleSpec builtin_role_spec(events::AgentType type, const Uuid& session_id, bool one_shot);
// A custom agent's role: the definition's body as a one-shot prompt, "<name>-<session id>", the
// definition's tool list when it has one; one-shot Worker bound to custom_agent, no agent type, depth 0.
RoleSpec custom_role_spec(const tools::CustomAgentSpec& definition, const Uuid& session_id);
// The operator persona's role: its whole-machine prompt, the name oru_conversation_handle gives; a
// persistent Oru bound to oru, no agent type, depth 0.
RoleSpec oru_role_spec(const Uuid& conversation_id);
// "oru-" and the conversation id, hyphenated.
AgentHandle oru_conversation_handle(const Uuid& conversation_id);

// The role with its workflow anchor settled: an Orchestrator or a Leader anchors to its own session name;
// any other session to its group anchor, else its parent, else none. Replaces the anchor it held.
RoleSpec with_workflow_anchor(RoleSpec spec);

}  // namespace factory

namespace root {

// What the standup knows of a session it builds with a built-in role.
struct RoleRequest {
  events::AgentType type;
  bool one_shot = false;
  std::optional<AgentHandle> group_anchor;
  std::optional<AgentHandle> parent;
};

// The built-in role for `request`, its two handles taken from the request (never kept from the role),
// and its workflow anchor settled by factory::with_workflow_anchor.
RoleSpec build_role_spec(const RoleRequest& request, const Uuid& session_id);

}  // namespace root

}  // namespace corvane::runtime
