#include "base/json/enums.h"

#include <cstring>

#include "base/json/record.h"
#include "base/try.h"

namespace corvane::json {

std::size_t find_name(const EnumDesc& desc, std::string_view name) {
  for (std::size_t i = 0; i < desc.names.size(); ++i) {
    const std::string_view n = desc.names[i];
    if (n.size() == name.size() && std::memcmp(n.data(), name.data(), n.size()) == 0) return i;
  }
  return static_cast<std::size_t>(-1);
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected ";
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

namespace {

// The string has just been read (quotes consumed): its variant, or the unknown-variant failure placed
// right after the string.
Result<std::size_t> lookup(Reader& r, const EnumDesc& desc, std::string_view name) {
  std::size_t i = find_name(desc, name);
  if (i == static_cast<std::size_t>(-1)) {
    return std::unexpected(r.error(DecodeError::Kind::UnknownVariant, unknown_variant_message(name, desc.names)));
  }
  return i;
}

// On the document road, at '{': whether the object has exactly one member. A parsed value is judged
// whole, before its key is looked at; the reader itself does not move.
bool single_member_ahead(const Reader& r) {
  Reader probe(r.text().substr(r.offset()));
  probe.bump();
  bool first = true;
  std::string_view key;
  auto more = probe.next_key(first, key);
  if (!more || !*more || !probe.colon() || !probe.skip_value()) return false;
  return probe.peek() == '}';
}

// Reads the variant's name in the bare form or the object form; for the object form the reader is left
// after the colon, with one nesting level taken.
Result<std::size_t> read_head(Reader& r, const EnumDesc& desc, bool& object_form) {
  int c = r.peek();
  if (c == '"') {
    object_form = false;
    r.bump();
    auto s = TRY(r.string_body());
    return lookup(r, desc, s);
  }
  if (c == '{') {
    object_form = true;
    if (r.value_road() && !single_member_ahead(r)) {
      return std::unexpected(r.error(DecodeError::Kind::InvalidValue, "invalid value: map, expected map with a single key"));
    }
    TRY(r.enter());
    r.bump();
    int k = r.peek();
    if (k == '}') return std::unexpected(r.peek_error(msg::kExpectedValue));
    if (k == -1) return std::unexpected(r.peek_error(msg::kEofObject));
    if (k != '"') return std::unexpected(r.peek_error(msg::kKeyMustBeString));
    r.bump();
    auto s = TRY(r.string_body());
    auto index = TRY(lookup(r, desc, s));
    TRY(r.colon());
    return index;
  }
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (r.value_road()) return std::unexpected(r.invalid_type("string or map"));
  return std::unexpected(r.peek_error(msg::kExpectedValue));
}

// After the content of the object form: only the closing brace may follow.
Status finish_object(Reader& r) {
  r.leave();
  int c = r.peek();
  if (c == '}') {
    r.bump();
    return {};
  }
  return std::unexpected(r.error(c == -1 ? msg::kEofObject : msg::kExpectedValue));
}

}  // namespace

Result<std::size_t> read_name(Reader& r, const EnumDesc& desc) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c != '"') return std::unexpected(r.invalid_type("variant identifier"));
  r.bump();
  auto s = TRY(r.string_body());
  return lookup(r, desc, s);
}

Result<std::size_t> read_unit_enum(Reader& r, const EnumDesc& desc) {
  bool object_form = false;
  auto index = read_head(r, desc, object_form);
  if (!index || !object_form) return index;
  TRY(de::unit_null(r, "unit"));
  TRY(finish_object(r));
  return index;
}

void write_unit_enum(Writer& w, const EnumDesc& desc, std::size_t index) { w.string(desc.names[index]); }

Status read_data_enum(Reader& r, const DataEnumDesc& desc, void* object) {
  bool object_form = false;
  auto index = TRY(read_head(r, desc.names, object_form));
  const VariantDesc& v = desc.variants[index];
  if (!object_form) {
    if (v.shape != VariantShape::Unit) {
      return std::unexpected(Reader::unplaced(
          DecodeError::Kind::InvalidType, v.shape == VariantShape::Struct
                                              ? "invalid type: unit variant, expected struct variant"
                                              : "invalid type: unit variant, expected newtype variant"));
    }
    desc.emplace(object, index);
    return {};
  }
  void* alternative = desc.emplace(object, index);
  Status content;
  switch (v.shape) {
    case VariantShape::Unit:
      content = de::unit_null(r, "unit");
      break;
    case VariantShape::Struct:
      content = read_record(r, *v.body, alternative);
      break;
    case VariantShape::Newtype:
      content = v.content->read(r, v.content_member(alternative));
      break;
  }
  TRY(std::move(content));
  return finish_object(r);
}

void write_data_enum(Writer& w, const DataEnumDesc& desc, const void* object) {
  const std::size_t index = desc.index(object);
  const VariantDesc& v = desc.variants[index];
  if (v.shape == VariantShape::Unit) {
    w.string(v.name);
    return;
  }
  const void* alternative = desc.get(object);
  w.begin_object();
  w.key(v.name);
  if (v.shape == VariantShape::Struct) {
    write_record(w, *v.body, alternative);
  } else {
    v.content->write(w, v.content_cmember(alternative));
  }
  w.end_object();
}

}  // namespace corvane::json
