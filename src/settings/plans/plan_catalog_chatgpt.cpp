#include <algorithm>
#include <string>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_catalog.h"

namespace corvane::settings {

namespace chatgpt_forms {

using json::field;
using json::Presence;

struct RawEffortPreset {
  std::optional<std::string> effort;
  static const json::RecordDesc& json_record();
};
struct RawModel {
  std::string slug;
  std::optional<std::string> display_name;
  std::optional<std::string> visibility;
  std::vector<RawEffortPreset> supported_reasoning_levels;
  std::optional<std::string> default_reasoning_level;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_context_window;
  std::optional<std::int64_t> priority;
  std::optional<bool> supports_reasoning_summary_parameter;
  std::optional<bool> supports_parallel_tool_calls;
  static const json::RecordDesc& json_record();
};
struct ModelsResponse {
  std::vector<RawModel> models;
  static const json::RecordDesc& json_record();
};

namespace {
constexpr json::FieldDesc kPresetFields[] = {field<&RawEffortPreset::effort>("effort")};
constexpr json::RecordDesc kPreset = json::record("struct RawEffortPreset", kPresetFields);
constexpr json::FieldDesc kRawModelFields[] = {
    field<&RawModel::slug>("slug"),
    field<&RawModel::display_name>("display_name"),
    field<&RawModel::visibility>("visibility"),
    field<&RawModel::supported_reasoning_levels>("supported_reasoning_levels", Presence::Defaulted),
    field<&RawModel::default_reasoning_level>("default_reasoning_level"),
    field<&RawModel::context_window>("context_window"),
    field<&RawModel::max_context_window>("max_context_window"),
    field<&RawModel::priority>("priority"),
    field<&RawModel::supports_reasoning_summary_parameter>("supports_reasoning_summary_parameter"),
    field<&RawModel::supports_parallel_tool_calls>("supports_parallel_tool_calls"),
};
constexpr json::RecordDesc kRawModel = json::record("struct RawModel", kRawModelFields);
constexpr json::FieldDesc kModelsResponseFields[] = {field<&ModelsResponse::models>("models", Presence::Defaulted)};
constexpr json::RecordDesc kModelsResponse = json::record("struct ModelsResponse", kModelsResponseFields);
}  // namespace

const json::RecordDesc& RawEffortPreset::json_record() { return kPreset; }
const json::RecordDesc& RawModel::json_record() { return kRawModel; }
const json::RecordDesc& ModelsResponse::json_record() { return kModelsResponse; }

}  // namespace chatgpt_forms

namespace chatgpt_catalog {

namespace {
bool is_list_visibility(std::string_view v) {
  constexpr std::string_view kList = "list";
  if (v.size() != kList.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kList[i]) return false;
  }
  return true;
}
}  // namespace

std::expected<PlanCatalog, PlanAuthError> build(std::string_view body) {
  auto decoded = json::from_json<chatgpt_forms::ModelsResponse>(body);
  if (!decoded) {
    return std::unexpected(PlanAuthError::rejected(
        "Brisklode could not read OpenAI's model list: " + decoded.error().message(), std::nullopt, 200));
  }
  auto& rows = decoded->models;
  // Counted before the visibility filter, so a reply cannot pass the bound by hiding rows.
  if (rows.size() > plan_catalog::kMaxRows) {
    return std::unexpected(PlanAuthError::rejected("OpenAI's model list returned " + std::to_string(rows.size()) +
                                                       " models, past the " + std::to_string(plan_catalog::kMaxRows) +
                                                       " Brisklode accepts",
                                                   std::nullopt, 200));
  }
  PlanCatalog out;
  std::vector<chatgpt_forms::RawModel*> kept;
  for (auto& row : rows) {
    if (row.visibility && !is_list_visibility(*row.visibility)) continue;
    kept.push_back(&row);
    out.request_traits.insert_or_assign(row.slug, RequestTraits{row.supports_reasoning_summary_parameter.value_or(false),
                                                                row.supports_parallel_tool_calls.value_or(false)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const chatgpt_forms::RawModel* a, const chatgpt_forms::RawModel* b) {
    if (a->priority.has_value() != b->priority.has_value()) return a->priority.has_value();
    if (a->priority && *a->priority != *b->priority) return *a->priority < *b->priority;
    return a->slug < b->slug;
  });
  out.models.reserve(kept.size());
  for (auto* row : kept) {
    CatalogModel m;
    for (auto& preset : row->supported_reasoning_levels) {
      if (preset.effort && *preset.effort != "ultra") m.reasoning_efforts.push_back(std::move(*preset.effort));
    }
    if (row->default_reasoning_level && *row->default_reasoning_level != "ultra") {
      m.default_effort = std::move(row->default_reasoning_level);
    }
    m.context_length = row->context_window ? row->context_window : row->max_context_window;
    m.name = row->display_name ? std::move(*row->display_name) : row->slug;
    m.id = std::move(row->slug);
    m.supports_tools = true;
    m.supports_reasoning = !m.reasoning_efforts.empty();
    m.kind = EndpointKind::OpenAiPlan;
    out.models.push_back(std::move(m));
  }
  return out;
}

}  // namespace chatgpt_catalog
}  // namespace corvane::settings
