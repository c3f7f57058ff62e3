#include "settings/openrouter/openrouter_models.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/roads.h"
#include "settings/openrouter/openrouter_forms.h"
#include "settings/document/presets.h"

namespace corvane::settings {

namespace {

bool has_text(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The default ("cheaper") table's rows, in the preset tables' row order.
const std::vector<std::pair<ModelRole, ModelBinding>>& default_rows() {
  static const auto rows = presets::rows(PresetId::Cheaper);
  return rows;
}

}  // namespace

void CatalogModel::write_json(std::string& out) const {
  json::Writer w(out);
  auto opt_f64 = [&w](const std::optional<double>& v) { v ? w.f64(*v) : w.null(); };
  w.begin_object();
  w.key("id");
  w.string(id);
  w.comma();
  w.key("name");
  w.string(name);
  w.comma();
  w.key("context_length");
  context_length ? w.u64(*context_length) : w.null();
  w.comma();
  w.key("pricing_prompt");
  opt_f64(pricing_prompt);
  w.comma();
  w.key("pricing_completion");
  opt_f64(pricing_completion);
  w.comma();
  w.key("supports_tools");
  w.boolean(supports_tools);
  w.comma();
  w.key("supports_reasoning");
  w.boolean(supports_reasoning);
  w.comma();
  w.key("reasoning_efforts");
  json::Codec<std::vector<std::string>>::write(w, reasoning_efforts);
  w.comma();
  w.key("default_effort");
  json::Codec<std::optional<std::string>>::write(w, default_effort);
  w.comma();
  w.key("reasoning_mandatory");
  w.boolean(reasoning_mandatory);
  w.comma();
  w.key("recommended_for");
  json::Codec<std::vector<ModelRole>>::write(w, recommended_for);
  if (kind != EndpointKind::OpenRouter) {
    w.comma();
    w.key("kind");
    w.string(json_name(kind));
  }
  w.end_object();
}

void CatalogModel::to_json_value(nlohmann::json& out) const {
  // Built by our own reader from the written text, so both forms carry the same numbers.
  std::string text;
  write_json(text);
  out = *json::parse_document(text);
}

namespace catalog {

CatalogModel model_entry(openrouter_forms::RawModel raw) {
  CatalogModel m;
  m.supports_tools = has_text(raw.supported_parameters, "tools");
  m.supports_reasoning = has_text(raw.supported_parameters, "reasoning");
  m.id = std::move(raw.id);
  m.name = std::move(raw.name);
  m.context_length = raw.context_length;
  if (raw.pricing) {
    m.pricing_prompt = openrouter_forms::price_of(raw.pricing->prompt);
    m.pricing_completion = openrouter_forms::price_of(raw.pricing->completion);
  }
  if (raw.reasoning) {
    m.reasoning_efforts = std::move(raw.reasoning->supported_efforts);
    m.default_effort = std::move(raw.reasoning->default_effort);
    m.reasoning_mandatory = raw.reasoning->mandatory;
  }
  for (const auto& [role, binding] : default_rows()) {
    if (binding.model == m.id) m.recommended_for.push_back(role);
  }
  m.kind = EndpointKind::OpenRouter;
  return m;
}

}  // namespace catalog

namespace models_catalog {

std::expected<ModelList, EndpointsError> parse_models_response(std::string_view body) {
  auto decoded = json::from_json<openrouter_forms::ModelsResponse>(body);
  if (!decoded) return std::unexpected(EndpointsError::parse(decoded.error().message()));
  auto& rows = decoded->data;
  if (rows.size() > kMaxModels) {
    return std::unexpected(EndpointsError::parse("catalog returned " + std::to_string(rows.size()) +
                                                 " models, exceeding the " + std::to_string(kMaxModels) + " cap"));
  }
  ModelList out;
  out.reserve(rows.size());
  for (auto& raw : rows) out.push_back(catalog::model_entry(std::move(raw)));
  return out;
}

}  // namespace models_catalog

ModelsCatalog::ModelsCatalog(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

const std::shared_ptr<ModelsCatalog>& ModelsCatalog::process() {
  static const auto catalog = std::make_shared<ModelsCatalog>(Clock::system());
  return catalog;
}

SharedModelList ModelsCatalog::cached() const {
  const auto now = clock_->now_steady();
  std::lock_guard lock(cache_mu_);
  if (!list_) return nullptr;
  // Fresh while fewer than 300 whole seconds have passed: 299.9 s is fresh, 300 s is not.
  if (now - stored_ >= std::chrono::seconds(300)) return nullptr;
  return list_;
}

void ModelsCatalog::store(SharedModelList list) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(cache_mu_);
  list_ = std::move(list);
  stored_ = now;
}

void ModelsCatalog::clear() {
  std::lock_guard cache_lock(cache_mu_);
  list_.reset();
  std::lock_guard flight_lock(flight_mu_);
  ++generation_;
}

namespace models_catalog {
void clear() { ModelsCatalog::process()->clear(); }
SharedModelList cached() { return ModelsCatalog::process()->cached(); }
void store(SharedModelList list) { ModelsCatalog::process()->store(std::move(list)); }
}  // namespace models_catalog

}  // namespace corvane::settings
