#pragma once
// A model binding: which model serves a role or a session, through which upstream, at which reasoning
// effort and over which kind of endpoint.
//
// JSON: {"model": text, "upstream": text, "effort": text, "kind": endpoint kind}, written in that order,
// "effort" only when set and "kind" only when not "openrouter". Read from that object (unknown members
// skipped; "model" then "upstream" required; "effort" absent or null is none; "kind" absent is
// openrouter, null refused) or from the array [model, upstream, effort?, kind?]; "struct ModelBinding"
// and "struct ModelBinding with 4 elements" name it in refusals. The form takes any text, the empty text
// included: completeness and the slug rules are the settings' business (normalize, validate below).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/decode_error.h"
#include "settings/document/model_role.h"
#include "settings/endpoint_kind.h"
#include "settings/models.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

struct ModelBinding {
  std::string model;
  std::string upstream;
  std::optional<std::string> effort;
  EndpointKind kind = EndpointKind::OpenRouter;

  bool operator==(const ModelBinding&) const = default;
  static const json::RecordDesc& json_record();

  enum class State : std::uint8_t {
    Empty,     // no model
    Partial,   // exactly one of model and upstream empty
    Complete,  // both set
  };
  State state() const;

  // Checks a set model by the slug rules and then a set upstream by the tag rules, and trims the effort
  // (a blank one becomes none); model and upstream are never trimmed. A binding without a model becomes
  // empty (no upstream, no effort, openrouter). On failure the binding is left as it was.
  std::expected<void, models::ModelSlugError> normalize();

  // The document road (a value parsed whole, no positions) and the in-memory value writer.
  static json::Result<ModelBinding> from_json(const nlohmann::json& value);
  void to_json(nlohmann::json& out) const;
};

using RoleBindings = RoleMap<ModelBinding>;

namespace bindings {

// "binding is partially configured — {field} is empty. Either fill both model and upstream, or clear both."
std::string partially_configured_message(std::string_view field);

// The first role, in role order, whose binding failed a check, and why.
struct BindingCheckError {
  ModelRole role = ModelRole::Oru;
  std::string message;  // the slug error's text, or the partial-configuration text for "upstream"
};

// Normalises every binding in role order (the first slug failure is returned), then refuses the first
// binding with a model and no upstream. Bindings are changed in place up to the failure.
std::expected<void, BindingCheckError> validate(RoleBindings& map);

}  // namespace bindings

}  // namespace corvane::settings
