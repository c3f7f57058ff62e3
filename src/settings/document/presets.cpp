#include "settings/document/presets.h"

#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "base/json/record.h"
#include "base/json/roads.h"

namespace corvane::settings {

namespace {

constexpr std::string_view kPresetNames[] = {"minimum", "cheaper", "balanced", "better", "openai_plan"};
constexpr json::EnumDesc kPresetId{"PresetId", kPresetNames};

using json::Presence;
using json::WriteRule;
constexpr json::FieldDesc kAppliedFields[] = {
    json::field<&AppliedPreset::id>("id"),
    json::field<&AppliedPreset::bindings>("bindings", Presence::Defaulted),
    json::field<&AppliedPreset::dismissed>("dismissed", Presence::Defaulted, WriteRule::OmitWhenDefault),
};
constexpr json::RecordDesc kApplied =
    json::record("struct AppliedPreset", "struct AppliedPreset with 3 elements", kAppliedFields);

// The models the tables use. An OpenRouter model names its upstream; a plan model runs on its plan.
enum class M : std::uint8_t {
  Deepseek, Grok, Kimi, Opus, Fable, Luna, LunaPro, Terra, TerraPro, Sol, SolPro, PlanLuna, PlanSol, PlanTerra
};
struct ModelCell {
  std::string_view model;
  std::string_view upstream;  // empty: the ChatGPT plan's upstream
};
constexpr ModelCell kModels[] = {
    {"~deepseek/deepseek-v4-flash-latest", "novita/fp8"},
    {"~x-ai/grok-latest", "xai/zdr"},
    {"~moonshotai/kimi-latest", "moonshotai/mxfp4"},
    {"~anthropic/claude-opus-latest", "anthropic"},
    {"~anthropic/claude-fable-latest", "anthropic"},
    {"openai/gpt-5.6-luna", "openai"},
    {"openai/gpt-5.6-luna-pro", "openai"},
    {"openai/gpt-5.6-terra", "openai"},
    {"openai/gpt-5.6-terra-pro", "openai"},
    {"openai/gpt-5.6-sol", "openai"},
    {"openai/gpt-5.6-sol-pro", "openai"},
    {"gpt-5.6-luna", {}},
    {"gpt-5.6-sol", {}},
    {"gpt-5.6-terra", {}},
};

struct Cell {
  M model;
  std::string_view effort;
};
struct Row {
  ModelRole role;
  Cell cells[kPresetCount];  // minimum, cheaper, balanced, better, openai_plan
};

using R = ModelRole;
constexpr std::string_view lo = "low", me = "medium", hi = "high", xh = "xhigh", mx = "max";
// The rows in the order the catalog's recommended roles follow, which is not role order.
constexpr Row kRows[] = {
    {R::Oru, {{M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::PlanLuna, hi}}},
    {R::Orchestrator, {{M::Grok, me}, {M::Grok, hi}, {M::Opus, hi}, {M::Fable, hi}, {M::PlanSol, hi}}},
    {R::Leader, {{M::LunaPro, mx}, {M::LunaPro, mx}, {M::Terra, hi}, {M::SolPro, xh}, {M::PlanTerra, mx}}},
    {R::Planner, {{M::Luna, mx}, {M::Luna, mx}, {M::Sol, hi}, {M::Sol, mx}, {M::PlanSol, hi}}},
    {R::Designer, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::TerraPro, mx}, {M::PlanSol, hi}}},
    {R::Implementer, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::PlanLuna, mx}}},
    {R::Auditor, {{M::Deepseek, mx}, {M::Kimi, mx}, {M::Kimi, mx}, {M::Opus, mx}, {M::PlanSol, hi}}},
    {R::Inspector, {{M::Deepseek, mx}, {M::Terra, hi}, {M::Terra, hi}, {M::Terra, mx}, {M::PlanSol, hi}}},
    {R::Documenter, {{M::Deepseek, lo}, {M::Deepseek, lo}, {M::Deepseek, lo}, {M::Deepseek, lo}, {M::PlanLuna, hi}}},
    {R::UiDesigner, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::TerraPro, mx}, {M::PlanSol, hi}}},
    {R::AllRounder, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::Opus, mx}, {M::PlanLuna, mx}}},
    {R::Verifier, {{M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::PlanLuna, hi}}},
    {R::PlanVerifier, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::TerraPro, mx}, {M::PlanTerra, mx}}},
    {R::DesignVerifier, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::TerraPro, mx}, {M::PlanTerra, mx}}},
    {R::Explorer, {{M::Deepseek, lo}, {M::Deepseek, lo}, {M::Deepseek, lo}, {M::Deepseek, lo}, {M::PlanLuna, me}}},
    {R::CheapCoder, {{M::Deepseek, lo}, {M::Deepseek, lo}, {M::Deepseek, lo}, {M::Deepseek, lo}, {M::PlanLuna, hi}}},
    {R::AuditRunner, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::Sol, xh}, {M::PlanSol, mx}}},
    {R::Adjudicator, {{M::Grok, hi}, {M::Grok, hi}, {M::Grok, hi}, {M::Opus, mx}, {M::PlanSol, mx}}},
    {R::WorkflowReviewer, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::PlanLuna, lo}}},
    {R::Researcher, {{M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::PlanLuna, hi}}},
    {R::DesignReviewer, {{M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::PlanTerra, hi}}},
    {R::PlanReviewer, {{M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::PlanTerra, hi}}},
    {R::PartyPooper, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::PlanTerra, hi}}},
    {R::Detective, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::PlanLuna, mx}}},
    {R::BugHunter, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::Fable, hi}, {M::PlanSol, mx}}},
    {R::CustomAgent, {{M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::Deepseek, mx}, {M::PlanLuna, hi}}},
    {R::Observer, {{M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::PlanLuna, lo}}},
    {R::Consolidator, {{M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::Deepseek, hi}, {M::PlanTerra, mx}}},
    {R::AutoModeSafety, {{M::Luna, lo}, {M::Luna, lo}, {M::Luna, lo}, {M::Luna, lo}, {M::PlanLuna, lo}}},
};
static_assert(std::size(kRows) == kModelRoleCount);

struct PresetText {
  std::string_view label;
  std::string_view description;
};
constexpr PresetText kTexts[] = {
    {"I'm broke", "Minimum: the cheapest model that can still do the job, everywhere."},
    {"I have some money", "Cheaper: budget models throughout, and what you get out of the box."},
    {"I'm comfortable", "Balanced: the coordination roles step up to frontier models."},
    {"What's money?", "Premium: expensive frontier models on the roles that benefit most."},
    {"OpenAI Subscription", "Subscription: OpenAI models for every role through your connected plan."},
};

constexpr std::array<PresetId, kPresetCount> kAll = {PresetId::Minimum, PresetId::Cheaper, PresetId::Balanced,
                                                     PresetId::Better, PresetId::OpenaiPlan};

ModelBinding binding_of(PresetId id, const Cell& cell) {
  const ModelCell& m = kModels[static_cast<std::size_t>(cell.model)];
  ModelBinding b;
  b.model = std::string(m.model);
  b.upstream = std::string(m.upstream.empty() ? plan_upstream(PlanProviderId::ChatGpt) : m.upstream);
  b.effort = std::string(cell.effort);
  b.kind = id == PresetId::OpenaiPlan ? endpoint_kind_of(PlanProviderId::ChatGpt) : EndpointKind::OpenRouter;
  return b;
}

// A role-keyed member of "applied_preset", read entry by entry; bad entries are dropped alone.
RoleBindings read_bindings_leniently(const nlohmann::json& object) {
  RoleBindings out;
  for (const auto& [key, value] : object.items()) {
    auto role = role_from_name(key);
    if (!role) continue;
    auto binding = ModelBinding::from_json(value);
    if (binding) out[*role] = std::move(*binding);
  }
  return out;
}

}  // namespace

const json::EnumDesc& json_enum(PresetId) { return kPresetId; }
std::string_view json_name(PresetId id) { return kPresetNames[static_cast<std::size_t>(id)]; }
const json::RecordDesc& AppliedPreset::json_record() { return kApplied; }

namespace presets {

const std::array<PresetId, kPresetCount>& all() { return kAll; }

std::vector<std::pair<ModelRole, ModelBinding>> rows(PresetId id) {
  std::vector<std::pair<ModelRole, ModelBinding>> out;
  out.reserve(kModelRoleCount);
  for (const Row& row : kRows) out.emplace_back(row.role, binding_of(id, row.cells[static_cast<std::size_t>(id)]));
  return out;
}

RoleBindings bindings(PresetId id) {
  RoleBindings out;
  for (auto& [role, binding] : rows(id)) out.emplace(role, std::move(binding));
  return out;
}

std::optional<PresetId> infer(const RoleBindings& map) {
  if (map.size() != kModelRoleCount) return std::nullopt;
  for (PresetId id : kAll) {
    if (map == bindings(id)) return id;
  }
  return std::nullopt;
}

std::vector<PresetInfo> list() {
  std::vector<PresetInfo> out;
  out.reserve(kPresetCount);
  for (PresetId id : kAll) {
    const PresetText& t = kTexts[static_cast<std::size_t>(id)];
    out.push_back(PresetInfo{id, t.label, t.description, bindings(id), id == PresetId::Cheaper});
  }
  return out;
}

std::optional<AppliedPreset> read_applied_preset(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto id_it = value->find("id");
  if (id_it == value->end() || !(id_it->is_string() || id_it->is_object())) return std::nullopt;
  auto id = json::from_value<PresetId>(*id_it);
  if (!id) return std::nullopt;
  auto bindings_it = value->find("bindings");
  if (bindings_it == value->end() || !bindings_it->is_object()) return std::nullopt;
  AppliedPreset out;
  out.id = *id;
  out.bindings = read_bindings_leniently(*bindings_it);
  if (auto dismissed = value->find("dismissed"); dismissed != value->end() && dismissed->is_object()) {
    out.dismissed = read_bindings_leniently(*dismissed);
  }
  return out;
}

}  // namespace presets

namespace bindings {

const RoleBindings& defaults() {
  static const RoleBindings kDefaults = presets::bindings(PresetId::Cheaper);
  return kDefaults;
}

void fill_missing(RoleBindings& map) {
  const RoleBindings& fallback = defaults();
  for (ModelRole role : all_roles()) {
    auto it = map.find(role);
    if (it == map.end() || it->second.model.empty() || it->second.upstream.empty()) {
      map.insert_or_assign(role, fallback.at(role));
    }
  }
}

}  // namespace bindings

}  // namespace corvane::settings
