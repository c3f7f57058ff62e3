#pragma once
// Which permission posture the operator set for a session: its own, else the nearest ancestor's that was
// set for the whole subtree. The table is an atomically replaced snapshot, so a lookup never waits on
// the registry; ancestry comes from the bus hub's registered lineage, copied once per lookup.
//
//   auto postures = std::make_shared<PostureTable>();
//   postures->replace(registry->load_permission_postures());
//   PostureLookup lookup(postures, [hub] { return hub->registrations(); });
//   if (auto mode = lookup.posture_for(handle)) ...
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/lineage.h"
#include "runtime/standard_coordinator_registry.h"

namespace corvane::runtime {

class PostureTable {
 public:
  using Map = std::map<std::string, PermissionPosture, std::less<>>;
  PostureTable() : map_(std::make_shared<const Map>()) {}
  std::shared_ptr<const Map> snapshot() const { return map_.load(); }
  void replace(Map map) { map_.store(std::make_shared<const Map>(std::move(map))); }

 private:
  std::atomic<std::shared_ptr<const Map>> map_;
};

class PostureLookup {
 public:
  using LineageSource = std::function<bus_hub::Table()>;
  PostureLookup(std::shared_ptr<const PostureTable> table, LineageSource lineage)
      : table_(std::move(table)), lineage_(std::move(lineage)) {}

  // None when no per-session posture applies, also when the parent links loop.
  std::optional<events::PermissionMode> posture_for(std::string_view handle) const;

 private:
  std::shared_ptr<const PostureTable> table_;
  LineageSource lineage_;
};

namespace supervision {
// The text of a failure caught at a task's edge: an exception's what(), a thrown string's text, else
// "non-string panic payload".
std::string panic_payload_text(const std::exception_ptr& payload);
}  // namespace supervision

}  // namespace corvane::runtime
