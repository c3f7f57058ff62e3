#pragma once
// The five model presets that set all 29 roles at once, the default bindings (the "cheaper" preset),
// the fill that restores them, the recognition of a preset from a binding map, and the record of the
// preset last applied.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/document/model_binding.h"

namespace corvane::settings {

enum class PresetId : std::uint8_t { Minimum, Cheaper, Balanced, Better, OpenaiPlan };
inline constexpr std::size_t kPresetCount = 5;

// "minimum", "cheaper", "balanced", "better", "openai_plan".
const json::EnumDesc& json_enum(PresetId);
std::string_view json_name(PresetId id);

// The preset last applied. JSON {"id", "bindings", "dismissed"}: "bindings" defaults to empty (null
// refused), "dismissed" is none when absent or null and written only when set; also read from the array
// [id, bindings?, dismissed?] ("struct AppliedPreset with 3 elements").
struct AppliedPreset {
  PresetId id = PresetId::Minimum;
  RoleBindings bindings;                  // the preset's bindings when it was applied
  std::optional<RoleBindings> dismissed;  // a later version of them that the user declined

  bool operator==(const AppliedPreset&) const = default;
  static const json::RecordDesc& json_record();
};

namespace presets {

const std::array<PresetId, kPresetCount>& all();

// One preset's table in its own row order (which the catalog's recommended roles follow), one row per role.
std::vector<std::pair<ModelRole, ModelBinding>> rows(PresetId id);
// The same rows as a role-ordered map.
RoleBindings bindings(PresetId id);
// The first preset, in PresetId order, whose bindings equal `map` exactly (same roles; per role the same
// model, upstream, kind and effort), or none.
std::optional<PresetId> infer(const RoleBindings& map);

struct PresetInfo {
  PresetId id;
  std::string_view label;        // "I have some money"
  std::string_view description;  // "Cheaper: budget models throughout, ..."
  RoleBindings bindings;
  bool is_default;               // "cheaper" only
};
// The five presets in PresetId order.
std::vector<PresetInfo> list();

// The settings loader's reader of "applied_preset" (`value` null when the key is absent): silent, so
// anything it cannot use gives none. A bindings entry under no role name, or whose binding does not read,
// is dropped alone; a "dismissed" that is no object is dropped alone.
std::optional<AppliedPreset> read_applied_preset(const nlohmann::json* value);

}  // namespace presets

namespace bindings {

// The "cheaper" table: the default binding of every role.
const RoleBindings& defaults();
// Puts the default binding in place of every missing, empty or partial binding, in role order; complete
// bindings are kept as they are (effort and kind untouched).
void fill_missing(RoleBindings& map);

}  // namespace bindings

}  // namespace corvane::settings
