#include "memory/scope.h"

#include <algorithm>

#include "events/agent_role.h"

namespace corvane::memory {
namespace {

constexpr std::string_view kProject = "project:";
constexpr std::string_view kRole = "role:";

void push_unique(std::vector<std::string>& list, std::string key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
}

}  // namespace

ScopeWidening scope_widening_from_byte(std::uint8_t byte) {
  if (byte == 0) return ScopeWidening::AsGiven;
  if (byte == 2) return ScopeWidening::AddRolesAndProjects;
  return ScopeWidening::AddRoles;
}

std::string ScopeSet::filter_text() const {
  std::vector<std::string_view> parts(scopes.begin(), scopes.end());
  if (widen != ScopeWidening::AsGiven) parts.push_back("role:*");
  if (widen == ScopeWidening::AddRolesAndProjects) parts.push_back("project:*");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

namespace scope {

std::string project_scope(const Uuid& project_id) { return std::string(kProject) + project_id.to_string(); }

std::optional<Uuid> parse_project_scope(std::string_view key) {
  if (key.size() <= kProject.size() || !key.starts_with(kProject)) return std::nullopt;
  return Uuid::parse(key.substr(kProject.size()));
}

ScopeSet agent_read_scopes(std::string_view own_scope, std::string_view role_id) {
  ScopeSet set;
  push_unique(set.scopes, std::string(USER_SCOPE));
  push_unique(set.scopes, std::string(own_scope));
  push_unique(set.scopes, std::string(kRole) + std::string(role_id));
  return set;
}

ScopeSet oru_read_scopes() { return ScopeSet{{std::string(USER_SCOPE), std::string(ORU_SCOPE)}, ScopeWidening::AsGiven}; }

ScopeSet project_read_scopes(const Uuid& project_id) {
  return ScopeSet{{project_scope(project_id)}, ScopeWidening::AsGiven};
}

ScopeSet consolidator_read_scopes(std::string_view claim_scope) {
  if (claim_scope == USER_SCOPE) return ScopeSet{{std::string(USER_SCOPE)}, ScopeWidening::AddRoles};
  if (claim_scope == ORU_SCOPE) {
    return ScopeSet{{std::string(ORU_SCOPE), std::string(USER_SCOPE)}, ScopeWidening::AddRolesAndProjects};
  }
  return ScopeSet{{std::string(claim_scope), std::string(USER_SCOPE)}, ScopeWidening::AddRoles};
}

bool is_permitted(std::string_view key, std::string_view own_scope) {
  if (key == USER_SCOPE || key == own_scope) return true;
  return key.size() > kRole.size() && key.starts_with(kRole);
}

bool consolidation_scope_allowed(std::string_view key, std::string_view own_scope,
                                 std::span<const std::string> custom_agents) {
  if (key == USER_SCOPE) return true;
  if (key.size() > kRole.size() && key.starts_with(kRole)) {
    const std::string_view role = key.substr(kRole.size());
    if (events::AgentType::is_reserved_name(role)) return true;
    return std::find(custom_agents.begin(), custom_agents.end(), role) != custom_agents.end();
  }
  if (own_scope == ORU_SCOPE) return key.size() >= kProject.size() && key.starts_with(kProject);
  return key == own_scope;
}

}  // namespace scope
}  // namespace corvane::memory
