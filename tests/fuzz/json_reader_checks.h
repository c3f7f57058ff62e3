#pragma once
// What the wire JSON reader promises on any input, checked by the fuzz target and the mutation test:
// skipping accepts what reading accepts and refuses with the same text otherwise, a value read and written
// reads back to the same bytes, a typed record round-trips, and no failure leaves unplaced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "base/json/record.h"

namespace corvane::json::fuzz {

enum class Shade { Light, Dark };
constexpr std::string_view kShadeNames[] = {"Light", "Dark"};
constexpr EnumDesc kShade{"Shade", kShadeNames};
inline const EnumDesc& json_enum(Shade) { return kShade; }

struct Sample {
  CompactString id;
  std::uint32_t count = 0;
  std::optional<std::int64_t> at;
  Shade shade = Shade::Light;
  std::vector<std::string> tags;
  nlohmann::json extra;
  static const RecordDesc& json_record();
};
constexpr FieldDesc kSampleFields[] = {
    field<&Sample::id>("id"),
    field<&Sample::count>("count"),
    field<&Sample::at>("at"),
    field<&Sample::shade>("shade", Presence::Defaulted),
    field<&Sample::tags>("tags", Presence::Defaulted),
    field<&Sample::extra>("extra", Presence::Defaulted),
};
constexpr RecordDesc kSample = record("struct Sample", "struct Sample with 6 elements", kSampleFields);
inline const RecordDesc& Sample::json_record() { return kSample; }

// Returns the first promise the reader breaks on `text`, or nullptr.
inline const char* broken_promise(std::string_view text) {
  auto value = decode_text(text, [](Reader& r) { return de::json_value(r); });
  auto skipped = decode_text(text, [](Reader& r) -> Result<int> {
    if (auto st = r.skip_value(); !st) return std::unexpected(st.error());
    return 0;
  });
  if (value) {
    if (!skipped) return "skip refused a value that reads";
    const std::string once = to_json(*value);
    auto again = from_json<nlohmann::json>(once);
    if (!again || to_json(*again) != once) return "written value does not read back to the same bytes";
  } else {
    if (!value.error().positioned) return "unplaced failure";
    const bool range_or_depth = value.error().detail == msg::kNumberOutOfRange ||
                                value.error().detail == msg::kRecursionLimit;
    if (!range_or_depth && (skipped || skipped.error().message() != value.error().message())) {
      return "skip and read disagree";
    }
  }
  auto sample = from_json<Sample>(text);
  if (!sample && !sample.error().positioned) return "unplaced record failure";
  if (sample) {
    auto back = from_json<Sample>(to_json(*sample));
    if (!back || to_json(*back) != to_json(*sample)) return "record does not round-trip";
  }
  return nullptr;
}

}  // namespace corvane::json::fuzz
