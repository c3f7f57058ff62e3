#pragma once
// The JSON forms of OpenRouter's catalog replies (the models list and one model's endpoint list) and of
// the two fragments read out of its public model pages (a provider's data policy, an alias's target).
// All are only read, on the reply road (json::from_json): unknown keys skipped, a named key given twice
// refused, every failure placed " at line L column C".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings::openrouter_forms {

// A price as OpenRouter writes it: a JSON number, or a text holding one. A text that is not a number is
// no price (OpenRouter writes words such as "free" there); null is no price; a boolean, array or object
// refuses the whole reply with "data did not match any variant of untagged enum StringOrNumber".
struct Price {
  std::optional<double> value;
};

struct RawPricing {
  std::optional<Price> prompt;
  std::optional<Price> completion;
  static const json::RecordDesc& json_record();
};

struct RawReasoning {
  bool mandatory = false;
  std::vector<std::string> supported_efforts;
  std::optional<std::string> default_effort;
  static const json::RecordDesc& json_record();
};

struct RawModel {
  std::string id;
  std::string name;
  std::optional<std::uint64_t> context_length;
  std::optional<RawPricing> pricing;
  std::vector<std::string> supported_parameters;  // absent: empty; null refused
  std::optional<RawReasoning> reasoning;
  static const json::RecordDesc& json_record();
};

struct ModelsResponse {
  std::vector<RawModel> data;
  static const json::RecordDesc& json_record();
};

struct RawEndpoint {
  std::string tag;
  std::string provider_name;
  std::uint64_t context_length = 0;
  std::vector<std::string> supported_parameters;  // required
  std::optional<RawPricing> pricing;
  std::optional<std::uint64_t> max_completion_tokens;
  static const json::RecordDesc& json_record();
};

struct EndpointsData {
  std::vector<RawEndpoint> endpoints;
  static const json::RecordDesc& json_record();
};

struct EndpointsResponse {
  EndpointsData data;
  static const json::RecordDesc& json_record();
};

// {"training": bool (required), "retainsPrompts": bool (absent: false; null refused)}.
struct PagePolicy {
  bool training = false;
  bool retains_prompts = false;
  static const json::RecordDesc& json_record();
};

// {"targetSlug": text (required)}.
struct PageAliasTarget {
  std::string target_slug;
  static const json::RecordDesc& json_record();
};

// The price of an optional price member: none when absent, null or not a number.
inline std::optional<double> price_of(const std::optional<Price>& p) { return p ? p->value : std::nullopt; }

// Parses the text of a price the way OpenRouter's numbers are read: an optional sign, then digits with
// an optional fraction and exponent, or inf, infinity or nan in any letter case; the whole text must be
// used. Leading and trailing Unicode white space is trimmed first.
std::optional<double> parse_price_text(std::string_view text);

}  // namespace corvane::settings::openrouter_forms

namespace corvane::json {
template <>
struct Codec<settings::openrouter_forms::Price> {
  static Status read(Reader& r, settings::openrouter_forms::Price& v);
  static void write(Writer& w, const settings::openrouter_forms::Price& v);
};
}  // namespace corvane::json
