#include "router/aux_forms.h"

#include <cmath>
#include <limits>

#include "base/json/codec.h"
#include "base/json/record.h"

namespace corvane::router {

namespace {

using json::DecodeError;
using json::Presence;
using json::Reader;
using json::Status;

// Any JSON number as a double; `expecting` names the type in an invalid-type refusal.
json::Result<double> read_number(Reader& r, std::string_view expecting) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(json::msg::kEofValue));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.invalid_type(expecting));
  auto n = r.number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->cls) {
    case json::Number::Class::Unsigned: return static_cast<double>(n->u);
    case json::Number::Class::Negative: return static_cast<double>(n->i);
    case json::Number::Class::Float: return n->f;
  }
  return n->f;
}

// Rounds to the nearest float as the hardware does; magnitudes that round past the largest float become
// infinities (a plain cast of those is undefined).
float to_f32(double d) {
  // The largest float plus half of its last place: from here on the nearest float is the infinity.
  constexpr double kOverflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

Status read_f32(Reader& r, void* out) {
  auto d = read_number(r, "f32");
  if (!d) return std::unexpected(std::move(d.error()));
  *static_cast<float*>(out) = to_f32(*d);
  return {};
}
void write_f32(json::Writer& w, const void* v) { w.f64(*static_cast<const float*>(v)); }

Status read_f64(Reader& r, void* out) {
  auto d = read_number(r, "f64");
  if (!d) return std::unexpected(std::move(d.error()));
  *static_cast<double*>(out) = *d;
  return {};
}
void write_f64(json::Writer& w, const void* v) { w.f64(*static_cast<const double*>(v)); }

Status read_optional_f64(Reader& r, void* out) {
  auto& v = *static_cast<std::optional<double>*>(out);
  auto null = json::de::null_or_value(r);
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    v.reset();
    return {};
  }
  return read_f64(r, &v.emplace());
}
void write_optional_f64(json::Writer& w, const void* v) {
  const auto& o = *static_cast<const std::optional<double>*>(v);
  if (o) {
    w.f64(*o);
  } else {
    w.null();
  }
}
bool optional_is_none(const void* v) { return !static_cast<const std::optional<double>*>(v)->has_value(); }
bool never_default(const void*) { return false; }

constexpr json::ValueCodec kF32{&read_f32, &write_f32, &never_default};
constexpr json::ValueCodec kF64{&read_f64, &write_f64, &never_default};
constexpr json::ValueCodec kOptionalF64{&read_optional_f64, &write_optional_f64, &optional_is_none};

void* push_f32(void* list) { return &static_cast<std::vector<float>*>(list)->emplace_back(); }
Status read_f32_list(Reader& r, void* out) {
  auto& v = *static_cast<std::vector<float>*>(out);
  v.clear();
  return json::read_list(r, &v, &push_f32, kF32);
}
void write_f32_list(json::Writer& w, const void* v) {
  const auto& list = *static_cast<const std::vector<float>*>(v);
  w.begin_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) w.comma();
    w.f64(list[i]);
  }
  w.end_array();
}
constexpr json::ValueCodec kF32List{&read_f32_list, &write_f32_list, &never_default};

// A field whose member type has no codec of the kit's own (floats), read through `codec`.
template <auto Member>
constexpr json::FieldDesc number_field(std::string_view key, const json::ValueCodec& codec, Presence presence) {
  using A = json::MemberAccess<Member>;
  return json::FieldDesc{key, presence, json::WriteRule::Always, &A::get, &A::cget, &codec};
}

using json::field;

constexpr json::FieldDesc kEmbedDataRowFields[] = {
    number_field<&EmbedDataRow::embedding>("embedding", kF32List, Presence::Required),
    field<&EmbedDataRow::index>("index"),
};
constexpr json::FieldDesc kEmbedApiUsageFields[] = {
    field<&EmbedApiUsage::prompt_tokens>("prompt_tokens", Presence::Defaulted),
    field<&EmbedApiUsage::total_tokens>("total_tokens", Presence::Defaulted),
    number_field<&EmbedApiUsage::cost>("cost", kOptionalF64, Presence::Optional),
};
constexpr json::FieldDesc kEmbedApiResponseFields[] = {
    field<&EmbedApiResponse::id>("id"),
    field<&EmbedApiResponse::data>("data"),
    field<&EmbedApiResponse::usage>("usage", Presence::Defaulted),
};
constexpr json::FieldDesc kRerankApiResultFields[] = {
    field<&RerankApiResult::index>("index"),
    number_field<&RerankApiResult::relevance_score>("relevance_score", kF32, Presence::Required),
};
constexpr json::FieldDesc kRerankApiUsageFields[] = {
    field<&RerankApiUsage::total_tokens>("total_tokens", Presence::Defaulted),
    number_field<&RerankApiUsage::cost>("cost", kOptionalF64, Presence::Optional),
};
constexpr json::FieldDesc kRerankApiResponseFields[] = {
    field<&RerankApiResponse::id>("id"),
    field<&RerankApiResponse::results>("results"),
    field<&RerankApiResponse::usage>("usage", Presence::Defaulted),
};
constexpr json::FieldDesc kGenerationDataFields[] = {
    number_field<&GenerationData::total_cost>("total_cost", kF64, Presence::Required),
};
constexpr json::FieldDesc kGenerationResponseFields[] = {
    field<&GenerationResponse::data>("data"),
};

constexpr json::RecordDesc kEmbedDataRow = json::record("struct EmbedDataRow", kEmbedDataRowFields);
constexpr json::RecordDesc kEmbedApiUsage = json::record("struct EmbedApiUsage", kEmbedApiUsageFields);
constexpr json::RecordDesc kEmbedApiResponse = json::record("struct EmbedApiResponse", kEmbedApiResponseFields);
constexpr json::RecordDesc kRerankApiResult = json::record("struct RerankApiResult", kRerankApiResultFields);
constexpr json::RecordDesc kRerankApiUsage = json::record("struct RerankApiUsage", kRerankApiUsageFields);
constexpr json::RecordDesc kRerankApiResponse =
    json::record("struct RerankApiResponse", kRerankApiResponseFields);
constexpr json::RecordDesc kGenerationData = json::record("struct GenerationData", kGenerationDataFields);
constexpr json::RecordDesc kGenerationResponse =
    json::record("struct GenerationResponse", kGenerationResponseFields);

}  // namespace

const json::RecordDesc& EmbedDataRow::json_record() { return kEmbedDataRow; }
const json::RecordDesc& EmbedApiUsage::json_record() { return kEmbedApiUsage; }
const json::RecordDesc& EmbedApiResponse::json_record() { return kEmbedApiResponse; }
const json::RecordDesc& RerankApiResult::json_record() { return kRerankApiResult; }
const json::RecordDesc& RerankApiUsage::json_record() { return kRerankApiUsage; }
const json::RecordDesc& RerankApiResponse::json_record() { return kRerankApiResponse; }
const json::RecordDesc& GenerationData::json_record() { return kGenerationData; }
const json::RecordDesc& GenerationResponse::json_record() { return kGenerationResponse; }

namespace generation {

std::expected<GenerationResponse, RouterError> parse_response(std::string_view body) {
  auto reply = json::from_json<GenerationResponse>(body);
  if (!reply) return std::unexpected(RouterError::ParseError{"generation response JSON: " + reply.error().message()});
  return std::move(*reply);
}

}  // namespace generation

}  // namespace corvane::router
