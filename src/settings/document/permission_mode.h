#pragma once
// The standing permission posture of the settings document and the permission commands.
#include <cstdint>
#include <string_view>

namespace corvane::json {
struct EnumDesc;
}

namespace corvane::settings {

enum class PermissionMode : std::uint8_t { Auto, RulesOnly, AcceptAll };

// "auto", "rules_only", "accept_all"; written as bare strings, read from a string or {"<name>":null}.
const json::EnumDesc& json_enum(PermissionMode);
std::string_view json_name(PermissionMode mode);

}  // namespace corvane::settings
