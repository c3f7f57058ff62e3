#include "runtime/lineage.h"

#include <vector>

#include "events/bus_message.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

bool LineageEntry::is_addressed_by(const events::Audience& entry) const {
  using A = events::Audience;
  return std::visit(
      [this](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, A::Handle>) return e.handle.view() == handle.view();
        if constexpr (std::is_same_v<T, A::Role>) return e.role == role;
        if constexpr (std::is_same_v<T, A::Type>) return agent_type && *agent_type == e.type;
        if constexpr (std::is_same_v<T, A::All>) return true;
        if constexpr (std::is_same_v<T, A::User>) return false;
        if constexpr (std::is_same_v<T, A::AllOrchestrators>) return role == events::AgentRole::Orchestrator;
      },
      entry.v);
}

events::AgentRole role_of(const SessionDescriptor& d) {
  if (!d.agent_type) {
    return !d.parent && !d.project ? events::AgentRole::Oru : events::AgentRole::Worker;
  }
  switch (*d.agent_type) {
    case events::AgentType::Orchestrator:
      return events::AgentRole::Orchestrator;
    case events::AgentType::Leader:
      return events::AgentRole::Leader;
    case events::AgentType::Planner:
      return events::AgentRole::Planner;
    default:
      return events::AgentRole::Worker;
  }
}

LineageEntry lineage_entry(const SessionDescriptor& d) {
  return LineageEntry{d.parent, d.handle, d.agent_type, role_of(d), d.detached};
}

namespace registry_state {

std::optional<LineageEntry> lineage_of(const RegistryState& s, std::string_view handle) {
  if (auto it = s.live.find(handle); it != s.live.end()) return lineage_entry(it->second.descriptor);
  if (auto it = s.dormant.find(handle); it != s.dormant.end()) return lineage_entry(it->second.descriptor);
  return std::nullopt;
}

void reroot_dormant_descendants(RegistryState& s, std::string_view handle, const std::filesystem::path& root) {
  HandleSet reached;
  reached.insert(AgentHandle(handle));
  std::vector<DormantEntry*> generation;
  for (std::size_t pass = 0; pass < StandardCoordinatorRegistry::MAX_PARENT_HOPS; ++pass) {
    generation.clear();
    for (auto& [h, e] : s.dormant) {
      const auto& parent = e.descriptor.parent;
      if (parent && reached.contains(parent->view()) && !reached.contains(h.view())) generation.push_back(&e);
    }
    if (generation.empty()) return;
    for (DormantEntry* e : generation) {
      e->workspace_root = root;
      reached.insert(e->descriptor.handle);
    }
  }
}

}  // namespace registry_state

namespace bus_hub {

std::optional<LineageEntry> lineage_of(const Table& table, std::string_view handle) {
  auto it = table.find(handle);
  if (it == table.end()) return std::nullopt;
  return it->second.lineage;
}

}  // namespace bus_hub

}  // namespace corvane::runtime
