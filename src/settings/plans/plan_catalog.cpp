#include "settings/plans/plan_catalog.h"

#include "base/ascii.h"

#include <algorithm>
#include <string>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/try.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_http.h"
#include "settings/plans/plan_provider.h"

namespace corvane::settings {

namespace plan_forms {

using json::field;
using json::Presence;

struct KimiModel {
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> context_length;
  std::optional<bool> supports_reasoning;
  static const json::RecordDesc& json_record();
};
struct KimiModels {
  std::optional<std::vector<KimiModel>> data;
  static const json::RecordDesc& json_record();
};
struct XaiLanguageModel {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::vector<std::string>> output_modalities;
  static const json::RecordDesc& json_record();
};
struct XaiLanguageModels {
  std::optional<std::vector<XaiLanguageModel>> models;
  static const json::RecordDesc& json_record();
};
struct XaiWindowRow {
  std::string id;
  std::optional<std::uint64_t> context_length;
  static const json::RecordDesc& json_record();
};
struct XaiWindows {
  std::optional<std::vector<XaiWindowRow>> data;
  static const json::RecordDesc& json_record();
};
struct MinimaxModel {
  std::string id;
  std::optional<std::string> display_name;
  static const json::RecordDesc& json_record();
};
struct MinimaxModels {
  std::optional<std::vector<MinimaxModel>> data;
  static const json::RecordDesc& json_record();
};

namespace {
constexpr json::FieldDesc kKimiModelFields[] = {
    field<&KimiModel::id>("id"),
    field<&KimiModel::display_name>("display_name"),
    field<&KimiModel::context_length>("context_length"),
    field<&KimiModel::supports_reasoning>("supports_reasoning"),
};
constexpr json::RecordDesc kKimiModel = json::record("struct RawModel", kKimiModelFields);
constexpr json::FieldDesc kKimiModelsFields[] = {field<&KimiModels::data>("data")};
constexpr json::RecordDesc kKimiModels = json::record("struct ModelsResponse", kKimiModelsFields);

constexpr json::FieldDesc kXaiLanguageModelFields[] = {
    field<&XaiLanguageModel::id>("id"),
    field<&XaiLanguageModel::display_name>("display_name"),
    field<&XaiLanguageModel::output_modalities>("output_modalities"),
};
constexpr json::RecordDesc kXaiLanguageModel = json::record("struct RawLanguageModel", kXaiLanguageModelFields);
constexpr json::FieldDesc kXaiLanguageModelsFields[] = {field<&XaiLanguageModels::models>("models")};
constexpr json::RecordDesc kXaiLanguageModels = json::record("struct LanguageModelsResponse", kXaiLanguageModelsFields);

constexpr json::FieldDesc kXaiWindowRowFields[] = {
    field<&XaiWindowRow::id>("id"),
    field<&XaiWindowRow::context_length>("context_length"),
};
constexpr json::RecordDesc kXaiWindowRow = json::record("struct RawWindowRow", kXaiWindowRowFields);
constexpr json::FieldDesc kXaiWindowsFields[] = {field<&XaiWindows::data>("data")};
constexpr json::RecordDesc kXaiWindows = json::record("struct WindowsResponse", kXaiWindowsFields);

constexpr json::FieldDesc kMinimaxModelFields[] = {
    field<&MinimaxModel::id>("id"),
    field<&MinimaxModel::display_name>("display_name"),
};
constexpr json::RecordDesc kMinimaxModel = json::record("struct RawModel", kMinimaxModelFields);
constexpr json::FieldDesc kMinimaxModelsFields[] = {field<&MinimaxModels::data>("data")};
constexpr json::RecordDesc kMinimaxModels = json::record("struct ModelsResponse", kMinimaxModelsFields);
}  // namespace

const json::RecordDesc& KimiModel::json_record() { return kKimiModel; }
const json::RecordDesc& KimiModels::json_record() { return kKimiModels; }
const json::RecordDesc& XaiLanguageModel::json_record() { return kXaiLanguageModel; }
const json::RecordDesc& XaiLanguageModels::json_record() { return kXaiLanguageModels; }
const json::RecordDesc& XaiWindowRow::json_record() { return kXaiWindowRow; }
const json::RecordDesc& XaiWindows::json_record() { return kXaiWindows; }
const json::RecordDesc& MinimaxModel::json_record() { return kMinimaxModel; }
const json::RecordDesc& MinimaxModels::json_record() { return kMinimaxModels; }

}  // namespace plan_forms

namespace plan_catalog {

namespace {

PlanAuthError unreadable(std::string_view provider, std::string_view detail) {
  return PlanAuthError::rejected("Brisklode could not read " + std::string(provider) + "'s model list: " +
                                     std::string(detail),
                                 std::nullopt, 200);
}

PlanAuthError too_many(std::string_view provider, std::size_t count) {
  return PlanAuthError::rejected(std::string(provider) + "'s model list returned " + std::to_string(count) +
                                     " models, past the " + std::to_string(kMaxRows) + " Brisklode accepts",
                                 std::nullopt, 200);
}

constexpr std::string_view kNoArray = "no model array in the response";

// The row list of a reply whose list key may be missing or null, with the row limit applied.
template <class Reply, class Row>
std::expected<std::vector<Row>, PlanAuthError> read_rows(std::string_view provider, std::string_view body,
                                                         std::optional<std::vector<Row>> Reply::*list) {
  auto decoded = json::from_json<Reply>(body);
  if (!decoded) return std::unexpected(unreadable(provider, decoded.error().message()));
  auto& rows = (*decoded).*list;
  if (!rows) return std::unexpected(unreadable(provider, kNoArray));
  if (rows->size() > kMaxRows) return std::unexpected(too_many(provider, rows->size()));
  return std::move(*rows);
}

CatalogModel plan_entry(std::string id, const std::optional<std::string>& display_name, EndpointKind kind) {
  CatalogModel m;
  m.name = display_name ? *display_name : id;
  m.id = std::move(id);
  m.supports_tools = true;
  m.kind = kind;
  return m;
}

}  // namespace

std::expected<PlanCatalog, PlanAuthError> parse_kimi(std::string_view body) {
  auto rows = TRY(read_rows<plan_forms::KimiModels>("Kimi", body, &plan_forms::KimiModels::data));
  PlanCatalog out;
  for (auto& row : rows) {
    if (!row.id || row.id->empty()) continue;
    const std::string lower = ascii::to_lower(*row.id);
    CatalogModel m = plan_entry(std::move(*row.id), row.display_name, EndpointKind::KimiPlan);
    m.context_length = row.context_length && *row.context_length > 0 ? *row.context_length : 131'072;
    const bool thinking = lower.find("thinking") != std::string::npos;
    // A row that does not say counts as reasoning-capable: the plan's current lineup all reasons.
    m.supports_reasoning = thinking || row.supports_reasoning.value_or(true) || lower.starts_with("kimi-k2");
    m.reasoning_mandatory = thinking;
    out.models.push_back(std::move(m));
  }
  return out;
}

std::expected<PlanCatalog, PlanAuthError> parse_xai(std::string_view models_body,
                                                    std::optional<std::string_view> windows_body) {
  auto rows = TRY(read_rows<plan_forms::XaiLanguageModels>("xAI", models_body, &plan_forms::XaiLanguageModels::models));
  std::map<std::string, std::uint64_t, std::less<>> windows;
  if (windows_body) {
    auto decoded = json::from_json<plan_forms::XaiWindows>(*windows_body);
    if (!decoded) {
      log::warn(kLogTarget, "xAI's /models body did not parse; context windows fall back to the smallest in the lineup");
    } else if (decoded->data) {
      for (const auto& w : *decoded->data) {
        if (w.context_length && *w.context_length > 0) windows.insert_or_assign(w.id, *w.context_length);
      }
    }
  }
  PlanCatalog out;
  for (auto& row : rows) {
    if (row.output_modalities &&
        std::find(row.output_modalities->begin(), row.output_modalities->end(), "text") == row.output_modalities->end()) {
      continue;
    }
    CatalogModel m = plan_entry(std::move(row.id), row.display_name, EndpointKind::XaiPlan);
    auto w = windows.find(m.id);
    m.context_length = w != windows.end() ? w->second : 256'000;
    if (m.id.find("non-reasoning") != std::string::npos) {
      m.supports_reasoning = false;
    } else {
      m.supports_reasoning = true;
      m.reasoning_efforts = {"low", "medium", "high"};
      m.reasoning_mandatory = m.id.find("reasoning") != std::string::npos;
    }
    out.models.push_back(std::move(m));
  }
  return out;
}

std::expected<std::vector<MinimaxRow>, PlanAuthError> parse_minimax(std::string_view body) {
  auto rows = TRY(read_rows<plan_forms::MinimaxModels>("MiniMax", body, &plan_forms::MinimaxModels::data));
  std::vector<MinimaxRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back({std::move(row.id), std::move(row.display_name)});
  return out;
}

PlanCatalog minimax_entries(std::vector<MinimaxRow> rows, const ModelList& openrouter) {
  constexpr std::string_view kPrefix = "minimax/";
  std::map<std::string, std::uint64_t, std::less<>> windows;
  for (const auto& entry : openrouter) {
    if (!entry.id.starts_with(kPrefix) || !entry.context_length || *entry.context_length == 0) continue;
    windows.insert_or_assign(ascii::to_lower(std::string_view(entry.id).substr(kPrefix.size())), *entry.context_length);
  }
  PlanCatalog out;
  for (auto& row : rows) {
    const std::string lower = ascii::to_lower(row.id);
    CatalogModel m = plan_entry(std::move(row.id), row.display_name, EndpointKind::MinimaxPlan);
    auto w = windows.find(lower);
    if (w != windows.end()) {
      m.context_length = w->second;
    } else {
      m.context_length = lower.starts_with("minimax-m3") ? 1'000'000 : 204'800;
    }
    m.supports_reasoning = true;
    out.models.push_back(std::move(m));
  }
  return out;
}


}  // namespace plan_catalog

namespace minimax {
std::string default_api_base() { return minimax_plan::api_base() + "/anthropic/v1"; }
}  // namespace minimax

}  // namespace corvane::settings
