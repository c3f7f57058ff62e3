#include "base/json/record.h"
#include "base/json/enums.h"
#include "base/try.h"

#include <cstring>
#include <string>
#include <vector>

namespace corvane::json {

namespace {

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::size_t match_key(const RecordDesc& desc, std::string_view key) {
  const std::size_t n = desc.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view k = desc.fields[i].key;
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0) return i;
  }
  return kNoField;
}

std::string quoted(std::string_view what, std::string_view name) {
  std::string out(what);
  out += '`';
  out += name;
  out += '`';
  return out;
}

// "unknown field `k`, expected …", listing the table's keys as an unknown variant lists its names.
std::string unknown_field_message(std::string_view key, const RecordDesc& desc) {
  std::vector<std::string_view> names;
  names.reserve(desc.fields.size());
  for (const FieldDesc& f : desc.fields) names.push_back(f.key);
  std::string out = unknown_variant_message(key, names);
  constexpr std::string_view kVariant = "unknown variant";
  out.replace(0, kVariant.size(), "unknown field");
  return out;
}

Status read_keyed(Reader& r, const RecordDesc& desc, void* object, bool strict) {
  // Which fields were seen; tables hold at most 64 fields.
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = TRY(r.next_key(first, key));
    if (!more) break;
    const std::size_t i = match_key(desc, key);
    if (i == kNoField) {
      if (strict) return std::unexpected(Reader::unplaced(DecodeError::Kind::Custom, unknown_field_message(key, desc)));
      TRY(r.colon());
      TRY(r.skip_value());
      continue;
    }
    const FieldDesc& f = desc.fields[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Refused before the colon: the second value is never looked at.
    if (seen & bit) return std::unexpected(Reader::unplaced(DecodeError::Kind::DuplicateField, quoted("duplicate field ", f.key)));
    TRY(r.colon());
    TRY(f.codec->read(r, f.member(object)));
    seen |= bit;
  }
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const FieldDesc& f = desc.fields[i];
    if (!(seen & (std::uint64_t{1} << i)) && f.presence == Presence::Required) {
      return std::unexpected(Reader::unplaced(DecodeError::Kind::MissingField, quoted("missing field ", f.key)));
    }
  }
  return {};
}

Status read_positional(Reader& r, const RecordDesc& desc, void* object, bool strict) {
  bool first = true;
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const FieldDesc& f = desc.fields[i];
    auto more = TRY(r.next_element(first));
    if (!more) {
      if (f.presence == Presence::Defaulted) continue;
      std::string detail = "invalid length " + std::to_string(i) + ", expected ";
      detail += arity_text(desc);
      return std::unexpected(Reader::unplaced(DecodeError::Kind::InvalidLength, std::move(detail)));
    }
    TRY(f.codec->read(r, f.member(object)));
  }
  if (strict || r.value_road()) {
    // A parsed array knows its length: elements to spare are refused with it, before the text road's
    // "trailing characters" could be met. A strict record counts them on the text road too, so that a
    // text and its parsed value fail alike.
    std::size_t length = desc.fields.size();
    for (;;) {
      auto more = TRY(r.next_element(first));
      if (!more) break;
      TRY(r.skip_value());
      ++length;
    }
    if (length > desc.fields.size()) {
      return std::unexpected(Reader::unplaced(
          DecodeError::Kind::InvalidLength, "invalid length " + std::to_string(length) + ", expected fewer elements in array"));
    }
  }
  return {};
}

}  // namespace

std::string arity_text(const RecordDesc& desc) {
  if (!desc.arity.empty()) return std::string(desc.arity);
  std::string out(desc.expecting);
  out += " with ";
  out += std::to_string(desc.fields.size());
  out += desc.fields.size() == 1 ? " element" : " elements";
  return out;
}

namespace {

Status read_record_as(Reader& r, const RecordDesc& desc, void* object, bool strict) {
  const int c = r.peek();
  Status body;
  Status end;
  if (c == '{' || c == '[') {
    TRY(r.enter());
    r.bump();
    body = c == '{' ? read_keyed(r, desc, object, strict) : read_positional(r, desc, object, strict);
    r.leave();
    // The closing byte is consumed even after a failure, so that a decoder's own failure is placed
    // after the container it concerns.
    end = c == '{' ? r.end_object() : r.end_array();
  } else if (c == -1) {
    return std::unexpected(r.peek_error(msg::kEofValue));
  } else {
    return std::unexpected(r.invalid_type(desc.expecting));
  }
  DecodeError err;
  if (!body) {
    err = std::move(body.error());
  } else if (!end) {
    err = std::move(end.error());
  } else {
    return {};
  }
  r.place(err);
  return std::unexpected(std::move(err));
}

}  // namespace

Status read_record(Reader& r, const RecordDesc& desc, void* object) { return read_record_as(r, desc, object, false); }

Status read_record_strict(Reader& r, const RecordDesc& desc, void* object) {
  return read_record_as(r, desc, object, true);
}

void write_record_members(Writer& w, const RecordDesc& desc, const void* object, bool& first) {
  for (const FieldDesc& f : desc.fields) {
    const void* member = f.cmember(object);
    if (f.write_rule == WriteRule::OmitWhenDefault && f.codec->is_default(member)) continue;
    if (!first) w.comma();
    first = false;
    w.key(f.key);
    f.codec->write(w, member);
  }
}

void write_record(Writer& w, const RecordDesc& desc, const void* object) {
  w.begin_object();
  bool first = true;
  write_record_members(w, desc, object, first);
  w.end_object();
}

Status read_list(Reader& r, void* list, void* (*push)(void* list), const ValueCodec& element) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c != '[') return std::unexpected(r.invalid_type("a sequence"));
  TRY(r.enter());
  r.bump();
  Status body;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) {
      body = std::unexpected(std::move(more.error()));
      break;
    }
    if (!*more) break;
    body = element.read(r, push(list));
    if (!body) break;
  }
  r.leave();
  Status end = r.end_array();
  DecodeError err;
  if (!body) {
    err = std::move(body.error());
  } else if (!end) {
    err = std::move(end.error());
  } else {
    return {};
  }
  r.place(err);
  return std::unexpected(std::move(err));
}

}  // namespace corvane::json
