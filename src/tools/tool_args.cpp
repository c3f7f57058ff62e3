#include "tools/tool_args.h"

#include "base/utf8.h"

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


std::optional<std::string> optional_trimmed(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto trimmed = utf8::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace corvane::tools::tool_args
