#include "memory/pre_consolidator_output.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/roads.h"

namespace corvane::memory {

namespace {

// Any JSON number, integer or fraction, kept as a 64-bit float; range checks belong to the submission
// checks, which must see what was sent.
json::Status read_number(json::Reader& r, void* out) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.invalid_type("f64"));
  auto n = TRY(r.number());
  double& v = *static_cast<double*>(out);
  switch (n.cls) {
    case json::Number::Class::Unsigned: v = static_cast<double>(n.u); break;
    case json::Number::Class::Negative: v = static_cast<double>(n.i); break;
    case json::Number::Class::Float: v = n.f; break;
  }
  return {};
}
void write_number(json::Writer& w, const void* v) { w.f64(*static_cast<const double*>(v)); }
bool number_is_default(const void* v) { return *static_cast<const double*>(v) == 0; }
constexpr json::ValueCodec kNumberCodec{&read_number, &write_number, &number_is_default};

using ConfidenceAccess = json::MemberAccess<&PreMemoryDraft::confidence>;
constexpr json::FieldDesc confidence_field() {
  return json::FieldDesc{"confidence", json::Presence::Required, json::WriteRule::Always, &ConfidenceAccess::get,
                         &ConfidenceAccess::cget, &kNumberCodec};
}

constexpr json::FieldDesc kDraftFields[] = {
    json::field<&PreMemoryDraft::category>("category"),
    json::field<&PreMemoryDraft::scope>("scope"),
    json::field<&PreMemoryDraft::content>("content"),
    confidence_field(),
    json::field<&PreMemoryDraft::covers_short_ids>("covers_short_ids"),
};
constexpr json::RecordDesc kDraft = json::record("struct PreMemoryDraft", kDraftFields);

constexpr json::FieldDesc kOutputFields[] = {
    json::field<&PreConsolidatorOutput::memories>("memories"),
    json::field<&PreConsolidatorOutput::discarded_short_ids>("discarded_short_ids"),
};
constexpr json::RecordDesc kOutput = json::record("struct PreConsolidatorOutput", kOutputFields);

}  // namespace

std::expected<PreMemoryDraft, json::DecodeError> PreMemoryDraft::from_json_value(const nlohmann::json& value) {
  return json::from_value<PreMemoryDraft>(value);
}

std::expected<PreConsolidatorOutput, json::DecodeError> PreConsolidatorOutput::from_json_value(
    const nlohmann::json& value) {
  return json::from_value<PreConsolidatorOutput>(value);
}

}  // namespace corvane::memory

namespace corvane::json {

Status Codec<memory::PreMemoryDraft>::read(Reader& r, memory::PreMemoryDraft& v) {
  return json::read_record_strict(r, memory::kDraft, &v);
}
void Codec<memory::PreMemoryDraft>::write(Writer& w, const memory::PreMemoryDraft& v) {
  write_record(w, memory::kDraft, &v);
}
Status Codec<memory::PreConsolidatorOutput>::read(Reader& r, memory::PreConsolidatorOutput& v) {
  return json::read_record_strict(r, memory::kOutput, &v);
}
void Codec<memory::PreConsolidatorOutput>::write(Writer& w, const memory::PreConsolidatorOutput& v) {
  write_record(w, memory::kOutput, &v);
}

}  // namespace corvane::json
