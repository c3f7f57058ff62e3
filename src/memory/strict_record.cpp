#include "memory/strict_record.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/enums.h"
#include "base/json/roads.h"
#include "base/try.h"

namespace corvane::memory::strict_record {

namespace {

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::size_t match_key(const json::RecordDesc& desc, std::string_view key) {
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (desc.fields[i].key == key) return i;
  }
  return kNoField;
}

std::string backquoted(std::string_view what, std::string_view name) {
  std::string out(what);
  out += '`';
  out += name;
  out += '`';
  return out;
}

json::Status read_keyed(json::Reader& r, const json::RecordDesc& desc, void* object) {
  std::uint64_t seen = 0;  // tables hold at most 64 fields
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = TRY(r.next_key(first, key));
    if (!more) break;
    const std::size_t i = match_key(desc, key);
    if (i == kNoField) {
      return std::unexpected(json::Reader::unplaced(json::DecodeError::Kind::Custom, unknown_field_text(key, desc)));
    }
    const json::FieldDesc& f = desc.fields[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) {
      return std::unexpected(
          json::Reader::unplaced(json::DecodeError::Kind::DuplicateField, backquoted("duplicate field ", f.key)));
    }
    TRY(r.colon());
    TRY(f.codec->read(r, f.member(object)));
    seen |= bit;
  }
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const json::FieldDesc& f = desc.fields[i];
    if (!(seen & (std::uint64_t{1} << i)) && f.presence == json::Presence::Required) {
      return std::unexpected(
          json::Reader::unplaced(json::DecodeError::Kind::MissingField, backquoted("missing field ", f.key)));
    }
  }
  return {};
}

json::DecodeError invalid_length(std::size_t length, std::string_view expected) {
  return json::Reader::unplaced(json::DecodeError::Kind::InvalidLength,
                                "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// Elements to spare are counted on both roads, so a text and its parsed value fail alike.
json::Status read_positional(json::Reader& r, const json::RecordDesc& desc, void* object) {
  const std::size_t n = desc.fields.size();
  bool first = true;
  std::size_t i = 0;
  for (; i < n; ++i) {
    auto more = TRY(r.next_element(first));
    if (!more) break;
    const json::FieldDesc& f = desc.fields[i];
    TRY(f.codec->read(r, f.member(object)));
  }
  if (i < n) {
    for (std::size_t k = i; k < n; ++k) {
      if (desc.fields[k].presence != json::Presence::Defaulted) {
        return std::unexpected(invalid_length(i, json::arity_text(desc)));
      }
    }
    return {};
  }
  std::size_t length = n;
  for (;;) {
    auto more = TRY(r.next_element(first));
    if (!more) break;
    TRY(r.skip_value());
    ++length;
  }
  if (length > n) return std::unexpected(invalid_length(length, "fewer elements in array"));
  return {};
}

}  // namespace

std::string unknown_field_text(std::string_view key, const json::RecordDesc& desc) {
  std::vector<std::string_view> names;
  for (const json::FieldDesc& f : desc.fields) names.push_back(f.key);
  // The same listing as an unknown variant's: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
  std::string out = json::unknown_variant_message(key, names);
  constexpr std::string_view kVariant = "unknown variant";
  out.replace(0, kVariant.size(), "unknown field");
  return out;
}

json::Status read(json::Reader& r, const json::RecordDesc& desc, void* object) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c != '{' && c != '[') return std::unexpected(r.invalid_type(desc.expecting));
  TRY(r.enter());
  r.bump();
  auto body = c == '{' ? read_keyed(r, desc, object) : read_positional(r, desc, object);
  r.leave();
  // As the engine does: the closing byte is consumed even after a failure, so that the failure is placed
  // after the container it concerns.
  auto end = c == '{' ? r.end_object() : r.end_array();
  json::DecodeError err;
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

}  // namespace corvane::memory::strict_record
