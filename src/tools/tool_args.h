#pragma once
// Reading a tool call's arguments.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/tool_error.h"

namespace corvane::tools::tool_args {

// The string under `key`, unchanged (an empty string is accepted), viewing into `args`. A missing key,
// a value of another type or arguments that are not an object give ToolError::InvalidArguments for
// `tool`: "missing required string `<key>`".
std::expected<std::string_view, core::ToolError> require_str(const nlohmann::json& args, std::string_view key,
                                                             std::string_view tool);

// The string under `key` trimmed of white space; nullopt when absent, not a string or blank.
std::optional<std::string> optional_trimmed(const nlohmann::json& args, std::string_view key);

}  // namespace corvane::tools::tool_args
