#pragma once
// The JSON tags of the typed event payload variants, in variant order (index 0 is "RunStarted", 65 is
// "DesignNodeUpserted", 81 is "PermissionPostureChanged"). The unrecognized variant has no tag and is
// never read from one. The payload reader matches the single key of a payload object against this list
// and quotes all of it when the key is unknown.
#include <cstddef>
#include <span>
#include <string_view>

namespace corvane::json {
struct EnumDesc;
}

namespace corvane::events {

inline constexpr std::size_t kPayloadTagCount = 82;

std::span<const std::string_view> payload_tags();
const json::EnumDesc& payload_tag_enum();

}  // namespace corvane::events
