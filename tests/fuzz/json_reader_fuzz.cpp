// Coverage-guided fuzzing of the wire JSON reader. Besides "never crash, never hang", it checks what the
// reader promises: skipping accepts what reading accepts and refuses with the same text otherwise, a value
// read and written reads back to the same bytes, and a typed record decode never leaves a failure unplaced.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
const EnumDesc& json_enum(Shade) { return kShade; }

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
const RecordDesc& Sample::json_record() { return kSample; }

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

void check(std::string_view text) {
  auto value = decode_text(text, [](Reader& r) { return de::json_value(r); });
  auto skipped = decode_text(text, [](Reader& r) -> Result<int> {
    if (auto st = r.skip_value(); !st) return std::unexpected(st.error());
    return 0;
  });
  if (value) {
    if (!skipped) fail("skip refused a value that reads", text);
    const std::string once = to_json(*value);
    auto again = from_json<nlohmann::json>(once);
    if (!again || to_json(*again) != once) fail("written value does not read back to the same bytes", text);
  } else {
    if (!value.error().positioned) fail("unplaced failure", text);
    const bool range_or_depth = value.error().detail == msg::kNumberOutOfRange ||
                                value.error().detail == msg::kRecursionLimit;
    if (!range_or_depth && (skipped || skipped.error().message() != value.error().message())) {
      fail("skip and read disagree", text);
    }
  }
  auto sample = from_json<Sample>(text);
  if (!sample && !sample.error().positioned) fail("unplaced record failure", text);
  if (sample) {
    auto back = from_json<Sample>(to_json(*sample));
    if (!back || to_json(*back) != to_json(*sample)) fail("record does not round-trip", text);
  }
}

}  // namespace corvane::json::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::json::fuzz::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
