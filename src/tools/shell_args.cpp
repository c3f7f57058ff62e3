#include "tools/shell_args.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "core/path.h"
#include "tools/tool_args.h"

namespace corvane::tools::shell_args {

namespace {

core::ToolResult invalid(std::string_view tool, std::string message) {
  return std::unexpected(core::ToolError{core::ToolError::InvalidArguments{std::string(tool), std::move(message)}});
}

bool names_directory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t clamp_ms(std::int64_t ms) {
  if (ms < 1) return kDefaultTimeoutMs;
  return std::min(static_cast<std::uint64_t>(ms), kMaxTimeoutMs);
}

}  // namespace

std::optional<std::uint64_t> timeout_ms(const nlohmann::json& args) {
  if (!args.is_object()) return kDefaultTimeoutMs;
  const auto it = args.find("timeout");
  if (it == args.end() || it->is_null()) return kDefaultTimeoutMs;
  if (it->is_number_unsigned()) {
    const auto ms = it->get<std::uint64_t>();
    return ms == 0 ? kDefaultTimeoutMs : std::min(ms, kMaxTimeoutMs);
  }
  if (it->is_number_integer()) return clamp_ms(it->get<std::int64_t>());
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // Saturating: a whole number past either end of the integers is still below 1 or above the ceiling.
    if (d < 1) return kDefaultTimeoutMs;
    if (d > static_cast<double>(kMaxTimeoutMs)) return kMaxTimeoutMs;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::expected<ShellArgs, core::ToolResult> parse(std::string_view tool, const nlohmann::json& args,
                                                 const core::ToolContext& ctx) {
  auto command = tool_args::require_str(args, "command", tool);
  if (!command) return std::unexpected(core::ToolResult(std::unexpected(std::move(command.error()))));
  if (utf8::trim_white_space(*command).empty()) return std::unexpected(invalid(tool, "`command` is empty"));

  ShellArgs out;
  out.command = std::string(*command);
  if (auto it = args.find("run_in_background"); it != args.end() && it->is_boolean()) out.run_in_background = it->get<bool>();

  out.working_directory = ctx.working_directory;
  if (auto cwd = tool_args::optional_trimmed(args, "cwd")) {
    auto resolved = core::path::resolve_in_workspace(ctx.working_directory, ctx.workspace_root, *cwd, false);
    if (!resolved) return std::unexpected(core::ToolResult(core::ToolOutput::failed(resolved.error().message())));
    if (!names_directory(*resolved))
      return std::unexpected(core::ToolResult(core::ToolOutput::failed("cwd " + *cwd + " is not a directory")));
    out.working_directory = *resolved;
    if (!out.run_in_background) out.explicit_working_directory = *resolved;
  }

  const auto timeout = timeout_ms(args);
  if (!timeout) return std::unexpected(invalid(tool, "`timeout` must be a whole number of milliseconds from 1 to 600000"));
  out.timeout_ms = *timeout;
  return out;
}

}  // namespace corvane::tools::shell_args
