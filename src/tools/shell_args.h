#pragma once
// The arguments of a Bash or PowerShell call, read and checked in one place: `command`, `cwd`, `timeout`
// and `run_in_background`.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/tool_context.h"
#include "core/tool_set.h"

namespace corvane::tools {

struct ShellArgs {
  std::string command;  // as given, untrimmed
  // Where the command runs: the resolved `cwd`, else the session working directory.
  std::filesystem::path working_directory;
  // The resolved `cwd` of a foreground call that named one: the session moves there after the call.
  std::optional<std::filesystem::path> explicit_working_directory;
  std::uint64_t timeout_ms = 120000;
  bool run_in_background = false;
};

namespace shell_args {

inline constexpr std::uint64_t kDefaultTimeoutMs = 120000;
inline constexpr std::uint64_t kMaxTimeoutMs = 600000;

// The checked arguments of a call of `tool`. Otherwise the call's answer as it is to be returned:
// ToolError::InvalidArguments ("missing required string `command`", "`command` is empty", "`timeout` must
// be a whole number of milliseconds from 1 to 600000") or a failed output for an unusable `cwd` (the
// path error's text, or "cwd <cwd> is not a directory"). Checked in that order: command, cwd, timeout.
std::expected<ShellArgs, core::ToolResult> parse(std::string_view tool, const nlohmann::json& args,
                                                 const core::ToolContext& ctx);

// The time-out `args` asks for: absent or null gives the default, whole numbers below 1 the default and
// above the ceiling the ceiling; nullopt for a value parse() refuses.
std::optional<std::uint64_t> timeout_ms(const nlohmann::json& args);

}  // namespace shell_args

}  // namespace corvane::tools
