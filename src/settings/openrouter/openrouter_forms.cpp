#include "settings/openrouter/openrouter_forms.h"

#include "base/ascii.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/record.h"
#include "base/try.h"
#include "settings/unicode_text.h"

namespace corvane::settings::openrouter_forms {

using json::field;
using json::Presence;

namespace {

constexpr json::FieldDesc kRawPricingFields[] = {
    field<&RawPricing::prompt>("prompt"),
    field<&RawPricing::completion>("completion"),
};
constexpr json::RecordDesc kRawPricing = json::record("struct RawPricing", kRawPricingFields);

constexpr json::FieldDesc kRawReasoningFields[] = {
    field<&RawReasoning::mandatory>("mandatory", Presence::Defaulted),
    field<&RawReasoning::supported_efforts>("supported_efforts", Presence::Defaulted),
    field<&RawReasoning::default_effort>("default_effort"),
};
constexpr json::RecordDesc kRawReasoning = json::record("struct RawReasoning", kRawReasoningFields);

constexpr json::FieldDesc kRawModelFields[] = {
    field<&RawModel::id>("id"),
    field<&RawModel::name>("name"),
    field<&RawModel::context_length>("context_length"),
    field<&RawModel::pricing>("pricing"),
    field<&RawModel::supported_parameters>("supported_parameters", Presence::Defaulted),
    field<&RawModel::reasoning>("reasoning"),
};
constexpr json::RecordDesc kRawModel = json::record("struct RawModel", kRawModelFields);

constexpr json::FieldDesc kModelsResponseFields[] = {
    field<&ModelsResponse::data>("data"),
};
constexpr json::RecordDesc kModelsResponse = json::record("struct ModelsResponse", kModelsResponseFields);

constexpr json::FieldDesc kRawEndpointFields[] = {
    field<&RawEndpoint::tag>("tag"),
    field<&RawEndpoint::provider_name>("provider_name"),
    field<&RawEndpoint::context_length>("context_length"),
    field<&RawEndpoint::supported_parameters>("supported_parameters"),
    field<&RawEndpoint::pricing>("pricing"),
    field<&RawEndpoint::max_completion_tokens>("max_completion_tokens"),
};
constexpr json::RecordDesc kRawEndpoint = json::record("struct RawEndpoint", kRawEndpointFields);

constexpr json::FieldDesc kEndpointsDataFields[] = {
    field<&EndpointsData::endpoints>("endpoints"),
};
constexpr json::RecordDesc kEndpointsData = json::record("struct EndpointsData", kEndpointsDataFields);

constexpr json::FieldDesc kEndpointsResponseFields[] = {
    field<&EndpointsResponse::data>("data"),
};
constexpr json::RecordDesc kEndpointsResponse = json::record("struct EndpointsResponse", kEndpointsResponseFields);

constexpr json::FieldDesc kPagePolicyFields[] = {
    field<&PagePolicy::training>("training"),
    field<&PagePolicy::retains_prompts>("retainsPrompts", Presence::Defaulted),
};
constexpr json::RecordDesc kPagePolicy = json::record("struct PagePolicy", kPagePolicyFields);

constexpr json::FieldDesc kPageAliasTargetFields[] = {
    field<&PageAliasTarget::target_slug>("targetSlug"),
};
constexpr json::RecordDesc kPageAliasTarget = json::record("struct PageAliasTarget", kPageAliasTargetFields);

}  // namespace

const json::RecordDesc& RawPricing::json_record() { return kRawPricing; }
const json::RecordDesc& RawReasoning::json_record() { return kRawReasoning; }
const json::RecordDesc& RawModel::json_record() { return kRawModel; }
const json::RecordDesc& ModelsResponse::json_record() { return kModelsResponse; }
const json::RecordDesc& RawEndpoint::json_record() { return kRawEndpoint; }
const json::RecordDesc& EndpointsData::json_record() { return kEndpointsData; }
const json::RecordDesc& EndpointsResponse::json_record() { return kEndpointsResponse; }
const json::RecordDesc& PagePolicy::json_record() { return kPagePolicy; }
const json::RecordDesc& PageAliasTarget::json_record() { return kPageAliasTarget; }

std::optional<double> parse_price_text(std::string_view text) {
  text = unicode_text::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  if (ascii::iequals(text, "inf") || ascii::iequals(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (ascii::iequals(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars would also take "inf"/"nan(...)" spellings and hex; only plain decimals reach it.
    for (char c : text) {
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
            c == '-')) {
        return std::nullopt;
      }
    }
    if (text.front() == '+' || text.front() == '-') return std::nullopt;  // a second sign
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // The digits are a number, only too large or too small for a double: it rounds as a parser would.
      bool tiny = false;
      auto e = text.find_first_of("eE");
      if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') tiny = true;
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

}  // namespace corvane::settings::openrouter_forms

namespace corvane::json {

Status Codec<settings::openrouter_forms::Price>::read(Reader& r, settings::openrouter_forms::Price& v) {
  int c = r.peek();
  if (c == -1) return std::unexpected(r.peek_error(msg::kEofValue));
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = TRY(r.number());
    switch (n.cls) {
      case Number::Class::Unsigned: v.value = static_cast<double>(n.u); break;
      case Number::Class::Negative: v.value = static_cast<double>(n.i); break;
      case Number::Class::Float: v.value = n.f; break;
    }
    return {};
  }
  if (c == '"') {
    r.bump();
    auto text = TRY(r.string_body());
    v.value = settings::openrouter_forms::parse_price_text(text);
    return {};
  }
  // An untagged value is taken whole before it is matched, so the refusal stands after it.
  TRY(r.skip_value());
  return std::unexpected(
      r.error(DecodeError::Kind::Custom, "data did not match any variant of untagged enum StringOrNumber"));
}

void Codec<settings::openrouter_forms::Price>::write(Writer& w, const settings::openrouter_forms::Price& v) {
  if (v.value) {
    w.f64(*v.value);
  } else {
    w.null();
  }
}

}  // namespace corvane::json
