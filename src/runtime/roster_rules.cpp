#include "runtime/roster_rules.h"

#include "events/actor_id.h"

namespace corvane::runtime {

namespace {

using T = events::AgentType;

bool is_type(const std::optional<T>& t, T::Value v) { return t && *t == v; }

// The operator's own session is named "oru-" and a UUID, nothing more and nothing less.
bool is_operator_session_name(std::string_view name) {
  auto split = events::actor_id::split_uuid_suffix(name);
  return split && split->first == "oru";
}

}  // namespace

bool InspectionScope::permits(const LogIdentity& target, std::string_view name) const {
  if (operator_persona) return true;
  if (workflow && target.workflow && *workflow == *target.workflow) return true;
  const bool same_project = project && target.project && *project == *target.project;
  if (is_type(agent_type, T::Orchestrator)) {
    if (is_type(target.agent_type, T::Orchestrator) || same_project) return true;
    return !target.workflow && !target.project && !target.agent_type && is_operator_session_name(name);
  }
  if (is_type(agent_type, T::Leader))
    return same_project && (is_type(target.agent_type, T::Orchestrator) || is_type(target.agent_type, T::Leader));
  return false;
}

namespace roster {

bool drives(std::optional<events::AgentType> type, bool detached, bool all_rounders_only) {
  if (!type) return false;
  if (all_rounders_only) return *type == T::AllRounder;
  switch (*type) {
    case T::Designer:
    case T::Planner:
    case T::Implementer:
    case T::Auditor:
    case T::Documenter:
    case T::UiDesigner:
      return true;
    case T::Researcher:
    case T::DesignReviewer:
    case T::PartyPooper:
    case T::Detective:
    case T::BugHunter:
      return !detached;
    default:
      return false;
  }
}

namespace {

void collect(const SessionDescriptor& d, std::string_view supervisor, bool all_rounders_only, std::vector<PeerRow>& out) {
  if (!d.parent || d.parent->view() != supervisor) return;
  if (!drives(d.agent_type, d.detached, all_rounders_only)) return;
  out.push_back({d.handle, *d.agent_type});
}

}  // namespace

std::vector<PeerRow> peer_filter(const HandleMap<LiveEntry>& live, const HandleMap<DormantEntry>& dormant,
                                 std::string_view supervisor, bool all_rounders_only) {
  std::vector<PeerRow> out;
  for (const auto& [h, e] : live) collect(e.descriptor, supervisor, all_rounders_only, out);
  for (const auto& [h, e] : dormant) collect(e.descriptor, supervisor, all_rounders_only, out);
  return out;
}

std::optional<AgentHandle> parked_inspector_match(const HandleMap<DormantEntry>& dormant, std::string_view supervisor,
                                                  std::string_view standing) {
  for (const auto& [h, e] : dormant) {
    const SessionDescriptor& d = e.descriptor;
    if (!is_type(d.agent_type, T::Inspector) || !d.parent || d.parent->view() != supervisor) continue;
    if (h.view() == standing) continue;
    return h;
  }
  return std::nullopt;
}

}  // namespace roster

}  // namespace corvane::runtime
