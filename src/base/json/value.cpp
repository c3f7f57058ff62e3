// Generic JSON values: our reader builds nlohmann::json; keys of an object keep their last value.
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/try.h"

namespace corvane::json {

namespace {

Status read_any(Reader& r, nlohmann::json& out);

// After '{' with its level taken: members through the closing brace, giving the level back.
Status read_members(Reader& r, nlohmann::json& out) {
  out = nlohmann::json::object();
  auto& obj = out.get_ref<nlohmann::json::object_t&>();
  bool first = true;
  std::string key;
  for (;;) {
    std::string_view k;
    auto more = TRY(r.next_key(first, k));
    if (!more) break;
    key.assign(k);  // the view dies with the next string read
    TRY(r.colon());
    nlohmann::json member;
    TRY(read_any(r, member));
    obj.insert_or_assign(key, std::move(member));
  }
  r.leave();
  return r.end_object();
}

Status read_any(Reader& r, nlohmann::json& out) {
  int c = r.peek();
  switch (c) {
    case -1:
      return std::unexpected(r.peek_error(msg::kEofValue));
    case 'n':
      r.bump();
      out = nullptr;
      return r.literal_rest("ull");
    case 't':
      r.bump();
      out = true;
      return r.literal_rest("rue");
    case 'f':
      r.bump();
      out = false;
      return r.literal_rest("alse");
    case '"': {
      r.bump();
      auto s = TRY(r.string_body());
      out = std::string(s);
      return {};
    }
    case '[': {
      TRY(r.enter());
      r.bump();
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      for (;;) {
        auto more = TRY(r.next_element(first));
        if (!more) break;
        TRY(read_any(r, arr.emplace_back()));
      }
      r.leave();
      return r.end_array();
    }
    case '{': {
      TRY(r.enter());
      r.bump();
      return read_members(r, out);
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = TRY(r.number());
        switch (n.cls) {
          case Number::Class::Unsigned: out = n.u; break;
          case Number::Class::Negative: out = n.i; break;
          case Number::Class::Float: out = n.f; break;
        }
        return {};
      }
      return std::unexpected(r.peek_error(msg::kExpectedValue));
  }
}

}  // namespace

Result<nlohmann::json> de::json_value(Reader& r) {
  nlohmann::json out;
  TRY(read_any(r, out));
  return out;
}

Result<nlohmann::json> de::json_object_after_brace(Reader& r) {
  nlohmann::json out;
  TRY(read_members(r, out));
  return out;
}

std::string de::describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  Number n;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return "null";
    case T::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      n.cls = Number::Class::Unsigned;
      n.u = v.get<std::uint64_t>();
      return describe(n);
    case T::number_integer:
      n.cls = Number::Class::Negative;
      n.i = v.get<std::int64_t>();
      return describe(n);
    case T::number_float:
      n.cls = Number::Class::Float;
      n.f = v.get<double>();
      return describe(n);
    case T::string:
      return describe_string(v.get_ref<const std::string&>());
    case T::array:
    case T::binary:
      return "sequence";
    case T::object:
      return "map";
  }
  return "null";
}

Result<std::vector<std::string>> de::strings_from_value(const nlohmann::json& sequence) {
  if (!sequence.is_array()) {
    return std::unexpected(Reader::unplaced(DecodeError::Kind::InvalidType,
                                            "invalid type: " + describe_value(sequence) + ", expected a sequence"));
  }
  std::vector<std::string> out;
  out.reserve(sequence.size());
  for (const auto& e : sequence) {
    if (!e.is_string()) {
      return std::unexpected(Reader::unplaced(DecodeError::Kind::InvalidType,
                                              "invalid type: " + describe_value(e) + ", expected a string"));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

Status Codec<nlohmann::json>::read(Reader& r, nlohmann::json& v) { return read_any(r, v); }

}  // namespace corvane::json
