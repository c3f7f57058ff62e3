#include "settings/openrouter/catalog_endpoint.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/roads.h"
#include "settings/openrouter/openrouter_forms.h"

namespace corvane::settings {

using json::field;

namespace {

constexpr json::FieldDesc kDataPolicyFields[] = {
    field<&DataPolicy::training>("training"),
    field<&DataPolicy::retains_prompts>("retains_prompts"),
};
constexpr json::RecordDesc kDataPolicy = json::record("struct DataPolicy", kDataPolicyFields);

bool has_text(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

const json::RecordDesc& DataPolicy::json_record() { return kDataPolicy; }
void CatalogEndpoint::write_json(std::string& out) const {
  json::Writer w(out);
  auto opt_f64 = [&w](const std::optional<double>& v) { v ? w.f64(*v) : w.null(); };
  w.begin_object();
  w.key("tag");
  w.string(tag);
  w.comma();
  w.key("provider_name");
  w.string(provider_name);
  w.comma();
  w.key("context_length");
  w.u64(context_length);
  w.comma();
  w.key("supports_tools");
  w.boolean(supports_tools);
  w.comma();
  w.key("supports_reasoning");
  w.boolean(supports_reasoning);
  w.comma();
  w.key("pricing_prompt");
  opt_f64(pricing_prompt);
  w.comma();
  w.key("pricing_completion");
  opt_f64(pricing_completion);
  w.comma();
  w.key("max_completion_tokens");
  max_completion_tokens ? w.u64(*max_completion_tokens) : w.null();
  w.comma();
  w.key("data_policy");
  json::Codec<std::optional<DataPolicy>>::write(w, data_policy);
  w.end_object();
}

void CatalogEndpoint::to_json_value(nlohmann::json& out) const {
  // Built by our own reader from the written text, so both forms carry the same numbers.
  std::string text;
  write_json(text);
  out = *json::parse_document(text);
}

namespace endpoints {

std::expected<EndpointList, EndpointsError> parse_response(std::string_view body) {
  auto decoded = json::from_json<openrouter_forms::EndpointsResponse>(body);
  if (!decoded) return std::unexpected(EndpointsError::parse(decoded.error().message()));
  auto& rows = decoded->data.endpoints;
  if (rows.size() > kMaxEndpoints) {
    return std::unexpected(EndpointsError::parse("catalog returned " + std::to_string(rows.size()) +
                                                 " endpoints, exceeding the " + std::to_string(kMaxEndpoints) +
                                                 " cap"));
  }
  EndpointList out;
  out.reserve(rows.size());
  for (auto& raw : rows) {
    CatalogEndpoint e;
    e.tag = std::move(raw.tag);
    e.provider_name = std::move(raw.provider_name);
    e.context_length = raw.context_length;
    e.supports_tools = has_text(raw.supported_parameters, "tools");
    e.supports_reasoning = has_text(raw.supported_parameters, "reasoning");
    if (raw.pricing) {
      e.pricing_prompt = openrouter_forms::price_of(raw.pricing->prompt);
      e.pricing_completion = openrouter_forms::price_of(raw.pricing->completion);
    }
    e.max_completion_tokens = raw.max_completion_tokens;
    out.push_back(std::move(e));
  }
  return out;
}

std::string write_entries(const EndpointList& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    rows[i].write_json(out);
  }
  out += ']';
  return out;
}

void entries_value(const EndpointList& rows, nlohmann::json& out) { out = *json::parse_document(write_entries(rows)); }

}  // namespace endpoints
}  // namespace corvane::settings
