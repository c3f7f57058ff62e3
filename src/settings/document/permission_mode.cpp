#include "settings/document/permission_mode.h"

#include "base/json/enums.h"

namespace corvane::settings {

namespace {
constexpr std::string_view kNames[] = {"auto", "rules_only", "accept_all"};
constexpr json::EnumDesc kPermissionMode{"PermissionMode", kNames};
}  // namespace

const json::EnumDesc& json_enum(PermissionMode) { return kPermissionMode; }
std::string_view json_name(PermissionMode mode) { return kNames[static_cast<std::size_t>(mode)]; }

}  // namespace corvane::settings
