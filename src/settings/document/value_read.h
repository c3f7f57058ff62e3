#pragma once
// Small readers over an already parsed JSON value, for the settings forms whose shapes the record engine
// does not cover (members kept as extras, tags that may be numbers, bindings buffered inside a tagged
// value). Their refusals carry the same texts as the engine's and no position.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/try.h"

namespace corvane::settings::value_read {

// Reads a whole value at the reader with a type's value reader (`T::from_json`), placing a refusal at the
// reader's position, so a form read through a parsed value still reports where it stood in the text.
template <class T>
json::Status read_via_value(json::Reader& r, T& out) {
  auto value = TRY(json::de::json_value(r));
  out = TRY_MAP(T::from_json(value), [&](json::DecodeError got) {
    json::DecodeError e = json::Reader::unplaced(got.kind, std::move(got.detail));
    r.place(e);
    return e;
  });
  return {};
}

inline json::DecodeError refusal(json::DecodeError::Kind kind, std::string detail) {
  json::DecodeError e;
  e.kind = kind;
  e.detail = std::move(detail);
  e.positioned = true;  // the document road has no positions
  return e;
}

inline json::DecodeError invalid_type(const nlohmann::json& found, std::string_view expected) {
  return refusal(json::DecodeError::Kind::InvalidType,
                 "invalid type: " + json::de::describe_value(found) + ", expected " + std::string(expected));
}

inline json::DecodeError missing_field(std::string_view key) {
  return refusal(json::DecodeError::Kind::MissingField, "missing field `" + std::string(key) + "`");
}

inline json::DecodeError invalid_length(std::size_t n, std::string_view expected) {
  return refusal(json::DecodeError::Kind::InvalidLength, "invalid length " + std::to_string(n) + ", expected " +
                                                             std::string(expected));
}

// "1 element in sequence", "4 elements in sequence".
inline std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

inline json::Result<std::string> text(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

inline json::Result<bool> flag(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

inline json::Result<std::vector<std::string>> texts(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

inline json::Result<std::map<std::string, std::string>> text_map(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.emplace(k, e.get<std::string>());
  }
  return out;
}

// The value as compact JSON text, object keys in byte order.
inline std::string compact(const nlohmann::json& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

}  // namespace corvane::settings::value_read
