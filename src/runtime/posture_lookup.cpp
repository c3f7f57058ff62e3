#include "runtime/posture_lookup.h"

#include "runtime/parent_walk.h"

namespace corvane::runtime {

std::optional<events::PermissionMode> PostureLookup::posture_for(std::string_view handle) const {
  const auto table = table_->snapshot();
  if (auto it = table->find(handle); it != table->end()) return it->second.mode;
  std::optional<bus_hub::Table> records;  // read the first time a parent is needed
  Visited visited;
  visited.seen(handle);
  std::string current(handle);
  for (std::size_t hop = 0; hop < StandardCoordinatorRegistry::MAX_PARENT_HOPS; ++hop) {
    if (!records) records = lineage_ ? lineage_() : bus_hub::Table{};
    auto rec = records->find(current);
    if (rec == records->end() || !rec->second.lineage.parent) return std::nullopt;
    const AgentHandle& parent = *rec->second.lineage.parent;
    if (visited.seen(parent.view())) return std::nullopt;
    if (auto it = table->find(parent.view()); it != table->end() && it->second.subtree) return it->second.mode;
    current = parent.str();
  }
  return std::nullopt;
}

namespace supervision {

std::string panic_payload_text(const std::exception_ptr& payload) {
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("non-string panic payload");
  } catch (...) {
  }
  return "non-string panic payload";
}

}  // namespace supervision

}  // namespace corvane::runtime
