#include "memory/final_commit.h"

#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "base/json/record.h"
#include "base/json/roads.h"
#include "base/try.h"
#include "base/utf8.h"

namespace corvane::memory {

namespace json_value {

json::Result<std::optional<std::string>> opt_text_blank_none(json::Reader& r) {
  auto null = TRY(json::de::null_or_value(r));
  if (null) return std::nullopt;
  auto text = TRY(json::de::string_view(r));
  if (utf8::trim_white_space(text).empty()) return std::nullopt;
  return std::string(text);
}

json::Result<std::optional<std::string>> opt_text_blank_none(const nlohmann::json& value) {
  std::string text;
  json::Writer w(text);
  w.value(value);
  json::Reader r(text);
  r.set_value_road(true);
  auto out = opt_text_blank_none(r);
  if (!out) {
    // A held value has no place in any text.
    out.error().line = 0;
    out.error().column = 0;
    out.error().positioned = true;
  }
  return out;
}

}  // namespace json_value

namespace {

using json::DecodeError;
using json::FieldDesc;
using json::Presence;
using json::Reader;
using json::RecordDesc;
using json::Status;

using OptText = std::optional<std::string>;

Status read_blank_none(Reader& r, void* value) {
  auto text = TRY(json_value::opt_text_blank_none(r));
  *static_cast<OptText*>(value) = std::move(text);
  return {};
}

constexpr json::ValueCodec kBlankNoneText{&read_blank_none, &json::codec_write_erased<OptText>,
                                          &json::codec_is_default_erased<OptText>};

template <auto Member>
constexpr FieldDesc defaulted(std::string_view key) {
  return json::field<Member>(key, Presence::Defaulted);
}

template <auto Member>
constexpr FieldDesc blank_none(std::string_view key) {
  FieldDesc f = defaulted<Member>(key);
  f.codec = &kBlankNoneText;
  return f;
}

constexpr FieldDesc kFinalCommitFields[] = {
    json::field<&FinalCommit::draft_id>("draft_id"),
    json::field<&FinalCommit::action>("action"),
    blank_none<&FinalCommit::edited_content>("edited_content"),
    blank_none<&FinalCommit::edited_scope>("edited_scope"),
    blank_none<&FinalCommit::merged_with>("merged_with"),
    defaulted<&FinalCommit::supersede_long_ids>("supersede_long_ids"),
    defaulted<&FinalCommit::related_to_drafts>("related_to_drafts"),
    defaulted<&FinalCommit::related_to_long_ids>("related_to_long_ids"),
};
constexpr RecordDesc kFinalCommit = json::record("struct FinalCommit", kFinalCommitFields);

constexpr FieldDesc kFinalPassOutputFields[] = {
    json::field<&FinalPassOutput::commits>("commits"),
};
constexpr RecordDesc kFinalPassOutput = json::record("struct FinalPassOutput", kFinalPassOutputFields);

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::size_t match_key(const RecordDesc& desc, std::string_view key) {
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    if (desc.fields[i].key == key) return i;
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

std::string unknown_field_message(std::string_view key, const RecordDesc& desc) {
  std::vector<std::string_view> names;
  for (const FieldDesc& f : desc.fields) names.push_back(f.key);
  // The same listing as an unknown variant's: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
  std::string out = json::unknown_variant_message(key, names);
  constexpr std::string_view kVariant = "unknown variant";
  out.replace(0, kVariant.size(), "unknown field");
  return out;
}

DecodeError invalid_length(std::size_t length, std::string_view expected) {
  return Reader::unplaced(DecodeError::Kind::InvalidLength,
                          "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// The record engine's keyed form, except that a key outside the table is refused, not skipped: a
// misspelt optional key would otherwise silently drop the decision it carries.
Status read_keyed(Reader& r, const RecordDesc& desc, void* object) {
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    std::string_view key;
    auto more = TRY(r.next_key(first, key));
    if (!more) break;
    const std::size_t i = match_key(desc, key);
    if (i == kNoField) {
      return std::unexpected(Reader::unplaced(DecodeError::Kind::Custom, unknown_field_message(key, desc)));
    }
    const FieldDesc& f = desc.fields[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) {
      return std::unexpected(Reader::unplaced(DecodeError::Kind::DuplicateField, quoted("duplicate field ", f.key)));
    }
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

// Elements to spare are counted on both roads, so a text and its parsed value fail alike.
Status read_positional(Reader& r, const RecordDesc& desc, void* object) {
  const std::size_t n = desc.fields.size();
  bool first = true;
  std::size_t i = 0;
  for (; i < n; ++i) {
    auto more = TRY(r.next_element(first));
    if (!more) break;
    const FieldDesc& f = desc.fields[i];
    TRY(f.codec->read(r, f.member(object)));
  }
  if (i < n) {
    for (std::size_t k = i; k < n; ++k) {
      if (desc.fields[k].presence != Presence::Defaulted) {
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

Status read_strict(Reader& r, const RecordDesc& desc, void* object) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c != '{' && c != '[') return std::unexpected(r.invalid_type(desc.expecting));
  TRY(r.enter());
  r.bump();
  Status body = c == '{' ? read_keyed(r, desc, object) : read_positional(r, desc, object);
  r.leave();
  // The closing byte is consumed even after a failure, so that a failure inside is placed after the
  // container it concerns, as the record engine does.
  Status end = c == '{' ? r.end_object() : r.end_array();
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

namespace final_commit {

json::Result<FinalPassOutput> decode(const nlohmann::json& arguments) { return json::from_value<FinalPassOutput>(arguments); }

json::Result<FinalPassOutput> decode_text(std::string_view text) { return json::from_json<FinalPassOutput>(text); }

}  // namespace final_commit

}  // namespace corvane::memory

namespace corvane::json {

Status Codec<memory::FinalCommit>::read(Reader& r, memory::FinalCommit& v) {
  return memory::read_strict(r, memory::kFinalCommit, &v);
}
void Codec<memory::FinalCommit>::write(Writer& w, const memory::FinalCommit& v) {
  write_record(w, memory::kFinalCommit, &v);
}

Status Codec<memory::FinalPassOutput>::read(Reader& r, memory::FinalPassOutput& v) {
  return memory::read_strict(r, memory::kFinalPassOutput, &v);
}
void Codec<memory::FinalPassOutput>::write(Writer& w, const memory::FinalPassOutput& v) {
  write_record(w, memory::kFinalPassOutput, &v);
}

}  // namespace corvane::json
