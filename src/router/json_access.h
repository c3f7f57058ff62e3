#pragma once
// Lenient reads of a parsed upstream document, for the stream parsers: a member of the wrong type is
// the same as a missing one.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::router::json_access {

// The member `key` of `v` when `v` is an object holding it, else nullptr.
inline const nlohmann::json* member(const nlohmann::json* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}
inline const nlohmann::json* member(const nlohmann::json& v, std::string_view key) { return member(&v, key); }

inline std::optional<std::string_view> as_string(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

inline std::optional<std::string_view> string_member(const nlohmann::json* v, std::string_view key) {
  return as_string(member(v, key));
}
inline std::optional<std::string_view> string_member(const nlohmann::json& v, std::string_view key) {
  return as_string(member(&v, key));
}

// A JSON integer that is not negative (a fraction, even a whole one, is not an integer).
inline std::optional<std::uint64_t> as_unsigned(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// A JSON integer within the signed 64-bit range.
inline std::optional<std::int64_t> as_signed(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// A non-negative JSON integer held at 4,294,967,295; anything else is 0.
inline std::uint32_t count_capped(const nlohmann::json* v) {
  const auto u = as_unsigned(v);
  if (!u) return 0;
  return *u > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*u);
}

}  // namespace corvane::router::json_access
