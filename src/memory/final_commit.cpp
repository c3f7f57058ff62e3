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

using json::FieldDesc;
using json::Presence;
using json::RecordDesc;
using json::Status;

using OptText = std::optional<std::string>;

Status read_blank_none(json::Reader& r, void* value) {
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

}  // namespace

namespace final_commit {

json::Result<FinalPassOutput> decode(const nlohmann::json& arguments) { return json::from_value<FinalPassOutput>(arguments); }

json::Result<FinalPassOutput> decode_text(std::string_view text) { return json::from_json<FinalPassOutput>(text); }

}  // namespace final_commit

}  // namespace corvane::memory

namespace corvane::json {

Status Codec<memory::FinalCommit>::read(Reader& r, memory::FinalCommit& v) {
  return json::read_record_strict(r, memory::kFinalCommit, &v);
}
void Codec<memory::FinalCommit>::write(Writer& w, const memory::FinalCommit& v) {
  write_record(w, memory::kFinalCommit, &v);
}

Status Codec<memory::FinalPassOutput>::read(Reader& r, memory::FinalPassOutput& v) {
  return json::read_record_strict(r, memory::kFinalPassOutput, &v);
}
void Codec<memory::FinalPassOutput>::write(Writer& w, const memory::FinalPassOutput& v) {
  write_record(w, memory::kFinalPassOutput, &v);
}

}  // namespace corvane::json
