#include "tools/grep_tool.h"

#include <exception>

#include "base/async/runtime.h"
#include "base/utf8.h"
#include "core/path.h"
#include "tools/catalogue.h"
#include "tools/grep.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace {

// A JSON integer that is zero or positive; anything else counts as absent.
std::optional<std::uint64_t> count_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> bool_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

GrepTool::GrepTool() : schema_(grep::input_schema()) {}

std::string_view GrepTool::description() const { return catalogue::description("Grep"); }

core::GateSubject GrepTool::gate_subject(const nlohmann::json& args) const {
  return {core::GateSubject::ReadPaths{{tool_args::optional_trimmed(args, "path").value_or(".")}}};
}

asio::awaitable<core::ToolResult> GrepTool::call(nlohmann::json args, const core::ToolContext& ctx,
                                                 async::CancellationToken cancel) const {
  auto pattern = tool_args::require_str(args, "pattern", "Grep");
  if (!pattern) co_return std::unexpected(pattern.error());
  grep::GrepJob job;
  job.pattern = std::string(*pattern);
  job.path_text = tool_args::optional_trimmed(args, "path").value_or(".");
  job.glob = tool_args::optional_trimmed(args, "glob");
  job.type = tool_args::optional_trimmed(args, "type");
  if (auto mode = tool_args::optional_trimmed(args, "output_mode")) {
    if (*mode == "content") {
      job.mode = grep::OutputMode::Content;
    } else if (*mode == "count") {
      job.mode = grep::OutputMode::Count;
    } else if (*mode != "files_with_matches") {
      co_return core::ToolOutput::failed("unknown output_mode `" + *mode +
                                         "` (use content | files_with_matches | count)");
    }
  }
  job.case_insensitive = bool_arg(args, "-i").value_or(false);
  job.multiline = bool_arg(args, "multiline").value_or(false);
  job.line_numbers = bool_arg(args, "-n").value_or(true);
  const auto context = count_arg(args, "-C");
  job.before = count_arg(args, "-B").value_or(context.value_or(0));
  job.after = count_arg(args, "-A").value_or(context.value_or(0));
  job.head_limit = count_arg(args, "head_limit").value_or(100);
  if (job.head_limit == 0) job.head_limit = grep::kNoEntryCap;

  auto resolved = core::path::resolve_unconfined(ctx.working_directory, job.path_text, false);
  if (!resolved) co_return core::ToolOutput::failed(resolved.error().message());
  job.root = std::move(*resolved);
  std::error_code ec;
  job.display_base = std::filesystem::canonical(ctx.working_directory, ec);
  if (ec) job.display_base = ctx.working_directory;
  job.cancel = cancel;
  if (ctx.path_rules && *ctx.path_rules) job.check = (*ctx.path_rules)("Grep", ctx.actor_id);

  std::optional<core::ToolResult> result;
  std::string failure;
  try {
    auto work = [job = std::move(job)] { return grep::search(job); };
    auto waited = async::run_blocking(std::move(work));
    result = co_await std::move(waited);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!result) {
    co_return std::unexpected(
        core::ToolError{core::ToolError::DispatchFailed{"Grep", "search task failed: " + failure}});
  }
  co_return std::move(*result);
}

}  // namespace corvane::tools
