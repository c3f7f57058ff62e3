#include "settings/document/model_binding.h"

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/json/roads.h"
#include "base/try.h"
#include "settings/unicode_text.h"

namespace corvane::settings {

namespace {
using json::Presence;
using json::WriteRule;

constexpr json::FieldDesc kBindingFields[] = {
    json::field<&ModelBinding::model>("model"),
    json::field<&ModelBinding::upstream>("upstream"),
    // Defaulted, not Optional: the array form may stop after the upstream.
    json::field<&ModelBinding::effort>("effort", Presence::Defaulted, WriteRule::OmitWhenDefault),
    json::field<&ModelBinding::kind>("kind", Presence::Defaulted, WriteRule::OmitWhenDefault),
};
constexpr json::RecordDesc kBinding =
    json::record("struct ModelBinding", "struct ModelBinding with 4 elements", kBindingFields);
}  // namespace

const json::RecordDesc& ModelBinding::json_record() { return kBinding; }

ModelBinding::State ModelBinding::state() const {
  if (model.empty()) return upstream.empty() ? State::Empty : State::Partial;
  return upstream.empty() ? State::Partial : State::Complete;
}

std::expected<void, models::ModelSlugError> ModelBinding::normalize() {
  if (model.empty()) {
    upstream.clear();
    effort.reset();
    kind = EndpointKind::OpenRouter;
    return {};
  }
  TRY(models::validate_slug(model));
  if (!upstream.empty()) {
    TRY(models::validate_upstream(upstream));
  }
  if (effort) {
    const std::string_view trimmed = unicode_text::trim(*effort);
    if (trimmed.empty()) {
      effort.reset();
    } else if (trimmed.size() != effort->size()) {
      effort = std::string(trimmed);
    }
  }
  return {};
}

json::Result<ModelBinding> ModelBinding::from_json(const nlohmann::json& value) {
  return json::from_value<ModelBinding>(value);
}

void ModelBinding::to_json(nlohmann::json& out) const { json::to_value(*this, out); }

namespace bindings {

std::string partially_configured_message(std::string_view field) {
  return fmt::format(
      "binding is partially configured \u2014 {} is empty. Either fill both model and upstream, or clear both.", field);
}

std::expected<void, BindingCheckError> validate(RoleBindings& map) {
  for (auto& [role, binding] : map) {
    auto refused = [&](const models::ModelSlugError& e) { return BindingCheckError{role, e.message()}; };
    TRY_MAP(binding.normalize(), refused);
  }
  for (const auto& [role, binding] : map) {
    if (!binding.model.empty() && binding.upstream.empty()) {
      return std::unexpected(BindingCheckError{role, partially_configured_message("upstream")});
    }
  }
  return {};
}

}  // namespace bindings

}  // namespace corvane::settings
