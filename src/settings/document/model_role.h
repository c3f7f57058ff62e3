#pragma once
// The 29 roles that carry a model binding. Roles compare by position, so a role-keyed map keeps (and the
// compact and indented writers write) its entries in role order; a map that passes through an in-memory
// JSON value comes out in byte order of the names instead ("auto_mode_safety", "leader", "oru").
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "base/json/codec.h"

namespace corvane::settings {

enum class ModelRole : std::uint8_t {
  Oru,
  Orchestrator,
  Leader,
  Planner,
  Designer,
  Implementer,
  Researcher,
  DesignReviewer,
  PlanReviewer,
  Auditor,
  Inspector,
  PartyPooper,
  Detective,
  Documenter,
  UiDesigner,
  BugHunter,
  AllRounder,
  Verifier,
  PlanVerifier,
  DesignVerifier,
  Explorer,
  CheapCoder,
  AuditRunner,
  Adjudicator,
  WorkflowReviewer,
  CustomAgent,
  Observer,
  Consolidator,
  AutoModeSafety,
};
inline constexpr std::size_t kModelRoleCount = 29;

// Every role in position order.
const std::array<ModelRole, kModelRoleCount>& all_roles();

// The snake-case JSON names in position order ("oru" .. "auto_mode_safety"); the only spelling JSON carries.
const json::EnumDesc& json_enum(ModelRole);
std::string_view role_name(ModelRole role);
// The member name ("DesignReviewer") for debug renderings.
std::string_view debug_name(ModelRole role);
// Exact, case-sensitive match of one of the 29 names; no trimming, no kebab-case or member names.
std::optional<ModelRole> role_from_name(std::string_view name);

template <class V>
using RoleMap = std::map<ModelRole, V>;

}  // namespace corvane::settings

namespace corvane::json {

// A JSON object keyed by role names. Reading: a non-object is "invalid type: ..., expected a map"; a key
// that is no role name is an unknown variant listing the 29 names; a role given twice keeps its later
// value. `slot` gives the value for a role, created value-initialised when absent.
Status read_role_map(Reader& r, void* map, void* (*slot)(void* map, settings::ModelRole role),
                     const ValueCodec& value);
void write_role_key(Writer& w, settings::ModelRole role);

template <class V>
struct Codec<std::map<settings::ModelRole, V>> {
  using Map = std::map<settings::ModelRole, V>;
  static void* slot(void* map, settings::ModelRole role) {
    V& v = (*static_cast<Map*>(map))[role];
    v = V{};
    return &v;
  }
  static Status read(Reader& r, Map& m) {
    m.clear();
    return read_role_map(r, &m, &slot, codec_of<V>);
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    bool first = true;
    for (const auto& [role, v] : m) {
      if (!first) w.comma();
      first = false;
      write_role_key(w, role);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
};

}  // namespace corvane::json
