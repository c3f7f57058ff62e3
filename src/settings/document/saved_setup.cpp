#include "settings/document/saved_setup.h"

#include <set>

#include "base/debug_text.h"
#include "base/json/roads.h"
#include "base/try.h"
#include "settings/document/presets.h"
#include "settings/document/settings_notice.h"
#include "settings/unicode_text.h"
#include "settings/document/value_read.h"
#include "base/utf8.h"

namespace corvane::settings {

namespace {
namespace vr = value_read;
using json::Result;
using K = SavedSetupError::Kind;

// Unicode scalar values of valid UTF-8 text, decoded one by one.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Sequence seq = utf8::decode_at(s, i);
    if (seq.length == 0) {  // not reached for valid text; one step per ill-formed subpart otherwise
      f(U'\xFFFD');
      i += seq.bad;
      continue;
    }
    f(seq.code_point);
    i += seq.length;
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for_each_char(s, [&](char32_t) { ++n; });
  return n;
}

bool has_control_char(std::string_view s) {
  bool found = false;
  for_each_char(s, [&](char32_t c) { found = found || c <= 0x1F || (c >= 0x7F && c <= 0x9F); });
  return found;
}

SavedSetupError setup_error(K kind, std::string name, std::string role = {}, std::string message = {}) {
  return SavedSetupError{kind, std::move(name), std::move(role), std::move(message)};
}

// A setup as the loader first reads it: bindings not yet decoded.
struct RawSetup {
  std::string name;
  nlohmann::json bindings = nlohmann::json::object();
  std::map<std::string, nlohmann::json> extra;
};

Result<RawSetup> read_raw(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(vr::invalid_type(v, "struct RawSetup"));
  RawSetup out;
  for (const auto& [k, x] : v.items()) {
    if (k == "name") {
      out.name = TRY(vr::text(x));
    } else if (k == "bindings") {
      if (!x.is_object()) return std::unexpected(vr::invalid_type(x, "a map"));
      out.bindings = x;
    } else {
      out.extra.emplace(k, x);
    }
  }
  return out;
}

std::string cut_name(std::string_view trimmed) { return unicode_text::take_chars_lossy(trimmed, kMaxSetupNameChars); }

// How a note names an element that did not read.
std::string element_label(const nlohmann::json& element) {
  if (element.is_object()) {
    auto it = element.find("name");
    if (it != element.end() && it->is_string()) {
      const std::string_view trimmed = unicode_text::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return cut_name(trimmed);
    }
  }
  return vr::compact(element);
}

}  // namespace

std::string SavedSetupError::message() const {
  switch (kind) {
    case K::EmptyName:
      return "a saved setup needs a name";
    case K::NameTooLong:
      return "a setup name cannot be longer than " + std::to_string(kMaxSetupNameChars) + " characters";
    case K::ControlCharInName:
      return "a setup name cannot contain line breaks or control characters";
    case K::DuplicateName:
      return "there is already a setup named `" + name + "`";
    case K::MissingRole:
      return "setup `" + name + "` does not bind " + role + " \u2014 a setup must bind every role";
    case K::IncompleteBinding:
      return "setup `" + name + "` binds " + role + " to a model with no provider \u2014 a saved setup must be complete";
    case K::InvalidBinding:
      return "setup `" + name + "` has an invalid binding for " + role + ": " + message_text;
  }
  return {};
}

std::string SavedSetupError::debug() const {
  const std::string setup_role = "setup: " + debug_text::quoted(name) + ", role: " + debug_text::quoted(role);
  switch (kind) {
    case K::EmptyName: return "EmptyName";
    case K::NameTooLong: return "NameTooLong";
    case K::ControlCharInName: return "ControlCharInName";
    case K::DuplicateName: return "DuplicateName(" + debug_text::quoted(name) + ")";
    case K::MissingRole: return "MissingRole { " + setup_role + " }";
    case K::IncompleteBinding: return "IncompleteBinding { " + setup_role + " }";
    case K::InvalidBinding:
      return "InvalidBinding { " + setup_role + ", message: " + debug_text::quoted(message_text) + " }";
  }
  return {};
}

void SavedSetup::normalize() {
  name = std::string(unicode_text::trim(name));
  for (auto& [role, binding] : bindings) (void)binding.normalize();
}

std::expected<void, SavedSetupError> SavedSetup::validate() const {
  const std::string trimmed(unicode_text::trim(name));
  if (trimmed.empty()) return std::unexpected(setup_error(K::EmptyName, {}));
  if (char_count(trimmed) > kMaxSetupNameChars) return std::unexpected(setup_error(K::NameTooLong, {}));
  if (has_control_char(trimmed)) return std::unexpected(setup_error(K::ControlCharInName, {}));
  for (ModelRole role : all_roles()) {
    const std::string role_text(role_name(role));
    auto it = bindings.find(role);
    if (it == bindings.end()) return std::unexpected(setup_error(K::MissingRole, trimmed, role_text));
    const ModelBinding& b = it->second;
    if (b.model.empty() || b.upstream.empty()) {
      return std::unexpected(setup_error(K::IncompleteBinding, trimmed, role_text));
    }
    auto invalid = [&](const models::ModelSlugError& e) {
      return setup_error(K::InvalidBinding, trimmed, role_text, e.message());
    };
    TRY_MAP(models::validate_slug(b.model), invalid);
    TRY_MAP(models::validate_upstream(b.upstream), invalid);
  }
  return {};
}

Result<SavedSetup> SavedSetup::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(vr::invalid_type(value, "struct SavedSetup"));
  SavedSetup out;
  bool has_name = false;
  bool has_bindings = false;
  for (const auto& [k, x] : value.items()) {
    if (k == "name") {
      auto name = TRY(vr::text(x));
      out.name = std::move(name);
      has_name = true;
    } else if (k == "bindings") {
      out.bindings = TRY(json::from_value<RoleBindings>(x));
      has_bindings = true;
    } else {
      out.extra.emplace(k, x);
    }
  }
  if (!has_name) return std::unexpected(vr::missing_field("name"));
  if (!has_bindings) return std::unexpected(vr::missing_field("bindings"));
  return out;
}

namespace saved_setups {

std::expected<void, SavedSetupError> validate_all(const std::vector<SavedSetup>& setups) {
  std::set<std::string> names;
  for (const SavedSetup& s : setups) {
    TRY(s.validate());
    if (!names.emplace(unicode_text::trim(s.name)).second) return std::unexpected(setup_error(K::DuplicateName, s.name));
  }
  return {};
}

std::vector<SavedSetup> read_saved_setups(const nlohmann::json* value, std::vector<DroppedEntry>& dropped) {
  std::vector<SavedSetup> read;
  if (value == nullptr || value->is_null()) return read;
  if (!value->is_array()) {
    dropped.push_back({vr::compact(*value), "saved_setups must be a list of setups"});
    return read;
  }
  for (const nlohmann::json& element : *value) {
    auto raw = read_raw(element);
    if (!raw) {
      dropped.push_back({element_label(element), raw.error().detail});
      continue;
    }
    SavedSetup setup{std::move(raw->name), {}, std::move(raw->extra)};
    std::optional<DroppedEntry> refused;
    for (const auto& [key, v] : raw->bindings.items()) {
      auto role = role_from_name(key);
      if (!role) continue;
      auto b = ModelBinding::from_json(v);
      if (!b) {
        refused = DroppedEntry{element_label(element), "binding for " + key + ": " + b.error().detail};
        break;
      }
      setup.bindings.emplace(*role, std::move(*b));
    }
    if (refused) {
      dropped.push_back(std::move(*refused));
      continue;
    }
    read.push_back(std::move(setup));
  }

  std::vector<SavedSetup> kept;
  std::set<std::string> names;
  const RoleBindings& defaults = bindings::defaults();
  for (SavedSetup& setup : read) {
    setup.normalize();
    for (ModelRole role : all_roles()) {
      auto it = setup.bindings.find(role);
      if (it == setup.bindings.end() || it->second.model.empty() || it->second.upstream.empty()) {
        setup.bindings.insert_or_assign(role, defaults.at(role));
      }
    }
    std::expected<void, SavedSetupError> ok = setup.validate();
    if (ok && names.contains(setup.name)) ok = std::unexpected(setup_error(K::DuplicateName, setup.name));
    if (!ok) {
      dropped.push_back({setup.name.empty() ? std::string("(unnamed setup)") : cut_name(setup.name), ok.error().message()});
      continue;
    }
    names.insert(setup.name);
    kept.push_back(std::move(setup));
  }
  return kept;
}

}  // namespace saved_setups

}  // namespace corvane::settings

namespace corvane::json {

using settings::SavedSetup;

Status Codec<SavedSetup>::read(Reader& r, SavedSetup& v) { return settings::value_read::read_via_value(r, v); }

void Codec<SavedSetup>::write(Writer& w, const SavedSetup& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  w.comma();
  w.key("bindings");
  Codec<settings::RoleBindings>::write(w, v.bindings);
  for (const auto& [k, x] : v.extra) {
    w.comma();
    w.key(k);
    w.value(x);
  }
  w.end_object();
}

}  // namespace corvane::json
