#include "memory/strict_record.h"

#include <cstdint>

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

}  // namespace

std::string unknown_field_text(std::string_view key, const json::RecordDesc& desc) {
  std::string out = backquoted("unknown field ", key);
  out += desc.fields.size() == 1 ? ", expected " : ", expected one of ";
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (i) out += ", ";
    out += backquoted("", desc.fields[i].key);
  }
  return out;
}

json::Status read(json::Reader& r, const json::RecordDesc& desc, void* object) {
  if (r.peek() != '{') return json::read_record(r, desc, object);
  TRY(r.enter());
  r.bump();
  auto body = read_keyed(r, desc, object);
  r.leave();
  // As the engine does: the closing brace is consumed even after a failure, so that the failure is placed
  // after the object it concerns.
  auto end = r.end_object();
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
