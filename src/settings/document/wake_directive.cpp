#include "settings/document/wake_directive.h"

#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "base/json/roads.h"
#include "base/try.h"
#include "settings/document/value_read.h"

namespace corvane::settings {

namespace {
namespace vr = value_read;
using json::DecodeError;
using json::Result;

constexpr std::string_view kDirectiveNames[] = {"clear", "pin", "set"};
constexpr std::string_view kChoiceNames[] = {"moveAll", "keepExisting"};
constexpr json::EnumDesc kChoice{"RoleChangeChoice", kChoiceNames};

// A binding held inside a directive is read from its buffered form, which knows only that the positional
// form has four fields, and takes a memberless object as the kind's default.
Result<ModelBinding> buffered_binding(const nlohmann::json& v) {
  if (v.is_array() && v.size() > 4) {
    const nlohmann::json head(v.begin(), v.begin() + 4);
    TRY(buffered_binding(head));
    return std::unexpected(vr::invalid_length(v.size(), "4 elements in sequence"));
  }
  auto empty_object = [](const nlohmann::json& k) { return k.is_object() && k.empty(); };
  if (v.is_object()) {
    auto it = v.find("kind");
    if (it != v.end() && empty_object(*it)) {
      nlohmann::json copy = v;
      copy.erase("kind");
      return ModelBinding::from_json(copy);
    }
  } else if (v.is_array() && v.size() == 4 && empty_object(v[3])) {
    nlohmann::json copy = v;
    copy[3] = "openrouter";
    return ModelBinding::from_json(copy);
  }
  return ModelBinding::from_json(v);
}

json::Status read_binding_into(const nlohmann::json& v, ModelBinding& into) {
  into = TRY(buffered_binding(v));
  return {};
}

Result<std::size_t> read_tag(const nlohmann::json& tag) {
  if (!tag.is_string()) return std::unexpected(vr::invalid_type(tag, "variant identifier"));
  const auto& s = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kDirectiveNames); ++i) {
    if (kDirectiveNames[i] == s) return i;
  }
  return std::unexpected(vr::refusal(DecodeError::Kind::UnknownVariant, json::unknown_variant_message(s, kDirectiveNames)));
}

void write_binding(json::Writer& w, std::string_view key, const ModelBinding& b) {
  w.comma();
  w.key(key);
  json::Codec<ModelBinding>::write(w, b);
}

}  // namespace

const json::EnumDesc& json_enum(RoleChangeChoice) { return kChoice; }

const ModelBinding& WakeBindingDirective::current() const {
  if (const auto* pin = std::get_if<Pin>(&v)) return pin->binding;
  if (const auto* set = std::get_if<Set>(&v)) return set->outgoing;
  return std::get<Clear>(v).outgoing;
}

WakeBindingDirective WakeBindingDirective::inherit_current(WakeBindingDirective directive,
                                                           const std::optional<WakeBindingDirective>& older) {
  if (!older) return directive;
  ModelBinding running = older->current();
  if (auto* pin = std::get_if<Pin>(&directive.v)) {
    pin->binding = std::move(running);
  } else if (auto* set = std::get_if<Set>(&directive.v)) {
    set->outgoing = std::move(running);
  } else {
    std::get<Clear>(directive.v).outgoing = std::move(running);
  }
  return directive;
}

Result<WakeBindingDirective> WakeBindingDirective::from_json(const nlohmann::json& value) {
  // Fields of the three variants in declaration order: clear (outgoing), pin (binding), set (binding,
  // outgoing).
  static constexpr std::string_view kArity[] = {
      "struct variant WakeBindingDirective::Clear with 1 element",
      "struct variant WakeBindingDirective::Pin with 1 element",
      "struct variant WakeBindingDirective::Set with 2 elements",
  };
  WakeBindingDirective out;
  std::size_t index = 0;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it == value.end()) return std::unexpected(vr::missing_field("kind"));
    auto tag = TRY(read_tag(*it));
    index = tag;
    ModelBinding binding;
    ModelBinding outgoing;
    bool has_binding = false;
    bool has_outgoing = false;
    // Members are visited in key order; those the variant does not have are skipped.
    for (const auto& [k, v] : value.items()) {
      if (k == "binding" && index != 0) {
        TRY(read_binding_into(v, binding));
        has_binding = true;
      } else if (k == "outgoing" && index != 1) {
        TRY(read_binding_into(v, outgoing));
        has_outgoing = true;
      }
    }
    if (index != 0 && !has_binding) return std::unexpected(vr::missing_field("binding"));
    if (index != 1 && !has_outgoing) return std::unexpected(vr::missing_field("outgoing"));
    switch (index) {
      case 0: out.v = Clear{std::move(outgoing)}; break;
      case 1: out.v = Pin{std::move(binding)}; break;
      default: out.v = Set{std::move(binding), std::move(outgoing)}; break;
    }
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(vr::missing_field("kind"));
    index = TRY(read_tag(value.front()));
    const std::size_t fields = index == 2 ? 2 : 1;
    const std::size_t n = value.size() - 1;
    if (n < fields) return std::unexpected(vr::invalid_length(n, kArity[index]));
    ModelBinding first;
    TRY(read_binding_into(value[1], first));
    ModelBinding second;
    if (fields == 2) {
      TRY(read_binding_into(value[2], second));
    }
    if (n > fields) return std::unexpected(vr::invalid_length(n, vr::elements_in_sequence(fields)));
    switch (index) {
      case 0: out.v = Clear{std::move(first)}; break;
      case 1: out.v = Pin{std::move(first)}; break;
      default: out.v = Set{std::move(first), std::move(second)}; break;
    }
    return out;
  }
  return std::unexpected(vr::invalid_type(value, "internally tagged enum WakeBindingDirective"));
}

namespace wake_directives {

PendingWakeBindings read_pending(const nlohmann::json* value) {
  PendingWakeBindings out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [key, v] : value->items()) {
    if (auto d = WakeBindingDirective::from_json(v)) out.emplace(key, std::move(*d));
  }
  return out;
}

CommittedTransactions read_committed(const nlohmann::json* value) {
  CommittedTransactions out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [key, v] : value->items()) {
    auto role = role_from_name(key);
    if (!role) continue;
    auto ids = vr::texts(v);
    if (!ids) continue;
    out.emplace(*role, std::move(*ids));
  }
  return out;
}

Result<RoleMap<RoleChangeChoice>> read_choices(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return RoleMap<RoleChangeChoice>{};
  return json::from_value<RoleMap<RoleChangeChoice>>(*value);
}

}  // namespace wake_directives

}  // namespace corvane::settings

namespace corvane::json {

using settings::WakeBindingDirective;

Status Codec<WakeBindingDirective>::read(Reader& r, WakeBindingDirective& v) { return settings::value_read::read_via_value(r, v); }

void Codec<WakeBindingDirective>::write(Writer& w, const WakeBindingDirective& v) {
  w.begin_object();
  w.key("kind");
  if (const auto* c = std::get_if<WakeBindingDirective::Clear>(&v.v)) {
    w.string("clear");
    settings::write_binding(w, "outgoing", c->outgoing);
  } else if (const auto* p = std::get_if<WakeBindingDirective::Pin>(&v.v)) {
    w.string("pin");
    settings::write_binding(w, "binding", p->binding);
  } else {
    const auto& s = std::get<WakeBindingDirective::Set>(v.v);
    w.string("set");
    settings::write_binding(w, "binding", s.binding);
    settings::write_binding(w, "outgoing", s.outgoing);
  }
  w.end_object();
}

}  // namespace corvane::json
