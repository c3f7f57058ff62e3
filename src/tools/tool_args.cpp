#include "tools/tool_args.h"

#include <nlohmann/json.hpp>

namespace corvane::tools::tool_args {

std::expected<std::string_view, core::ToolError> require_str(const nlohmann::json& args, std::string_view key,
                                                             std::string_view tool) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return std::unexpected(core::ToolError{
      core::ToolError::InvalidArguments{std::string(tool), "missing required string `" + std::string(key) + "`"}});
}

}  // namespace corvane::tools::tool_args
