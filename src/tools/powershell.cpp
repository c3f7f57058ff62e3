#include "tools/powershell.h"

#include "tools/background.h"
#include "tools/bash.h"
#include "tools/catalogue.h"
#include "tools/shell_args.h"
#include "tools/shell_discovery.h"
#include "tools/text.h"

namespace corvane::tools {

namespace powershell {

using nlohmann::json;

json input_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"command",
         {{"type", "string"},
          {"description",
           "The PowerShell script to run. Multi-line scripts are fine; the whole script runs in one fresh process. "
           "Escaping is PowerShell's: the escape character is the backtick, not the backslash \xE2\x80\x94 a "
           "backslash before a quote does NOT escape it (it ends the string early and can corrupt the rest of the "
           "line, e.g. turning a path into a bare `\\` root). For file operations prefer native cmdlets with "
           "-LiteralPath (e.g. Remove-Item -LiteralPath $p -Recurse -Force) over shelling out to cmd /c, whose "
           "extra quoting layer is a frequent source of path corruption."}}},
        {"cwd",
         {{"type", "string"},
          {"description",
           "Directory to run in, relative to the session working directory. Must be within the workspace. A "
           "`Set-Location` inside `command` does not persist. For a foreground script it also becomes the working "
           "directory for subsequent commands; for a background job it sets where that job runs but does NOT move "
           "the session working directory."}}},
        {"timeout",
         {{"type", "integer"},
          {"minimum", 1},
          {"description",
           "Timeout in milliseconds. Defaults to 120000; capped at 600000. On timeout the process tree is killed. "
           "Ignored when run_in_background is true."}}},
        {"run_in_background",
         {{"type", "boolean"},
          {"description",
           "When true, start the script in the background and return immediately with a job id instead of waiting "
           "for it to finish. Read its accumulated output with TaskOutput(task_id=\xE2\x80\xA6) and stop it with "
           "TaskStop(task_id=\xE2\x80\xA6). `timeout` is ignored; the job runs until it exits, you stop it, or the "
           "session ends."}}}}},
      {"required", {"command"}}};
}

core::GateSubject gate_subject(const json& args) {
  return shell_exec::gate_subject(args, "run a PowerShell script", core::ShellKind::PowerShell);
}

ShellRunRequest request(std::string script, std::filesystem::path working_directory) {
  ShellRunRequest r;
  r.prepared = PreparedCommand{shell_discovery::powershell_path(),
                               {POWERSHELL_ARGUMENTS.begin(), POWERSHELL_ARGUMENTS.end()},
                               std::move(script),
                               std::move(working_directory)};
  r.tool_name = "PowerShell";
  r.missing_hint = &powershell_missing_hint;
  return r;
}

asio::awaitable<core::ToolResult> run(nlohmann::json args, core::ToolContext ctx, async::CancellationToken cancel,
                                      std::shared_ptr<Clock> clock, std::shared_ptr<BackgroundJobs> jobs) {
  auto parsed = shell_args::parse("PowerShell", args, ctx);
  if (!parsed) co_return std::move(parsed.error());
  if (parsed->run_in_background) {
    if (!jobs) co_return core::ToolOutput::failed(std::string(kNoBackgroundJobs));
    // The job's command is the agent's text; the prelude goes only to the interpreter.
    ShellRunRequest req = request(std::string(POWERSHELL_PRELUDE) + parsed->command, std::move(parsed->working_directory));
    auto launching = background::launch_background_shell(std::move(jobs), std::move(req.prepared), req.missing_hint,
                                                         std::move(parsed->command), std::move(ctx));
    core::ToolResult result = co_await std::move(launching);
    co_return result;
  }
  ShellRunRequest req = request(std::string(POWERSHELL_PRELUDE) + parsed->command, std::move(parsed->working_directory));
  req.new_working_directory = std::move(parsed->explicit_working_directory);
  req.context = std::move(ctx);
  req.cancel = std::move(cancel);
  req.timeout_ms = parsed->timeout_ms;
  req.clock = std::move(clock);
  auto running = run_shell_command(std::move(req));
  core::ToolResult result = co_await std::move(running);
  co_return result;
}

std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> spawn_for_monitor(
    std::string command, std::filesystem::path working_directory) {
  return shell_exec::spawn_contained(
      request(std::string(POWERSHELL_PRELUDE) + command, std::move(working_directory)).prepared);
}

std::string monitor_spawn_failure(std::string command, std::filesystem::path working_directory,
                                  std::error_code spawn_error) {
  const ShellRunRequest r = request(std::string(POWERSHELL_PRELUDE) + command, std::move(working_directory));
  return shell_start_failure(r.prepared.interpreter, spawn_error, powershell_missing_hint(spawn_error));
}

}  // namespace powershell

PowerShell::PowerShell(std::shared_ptr<BackgroundJobs> jobs, std::shared_ptr<Clock> clock)
    : schema_(powershell::input_schema()), jobs_(std::move(jobs)), clock_(std::move(clock)) {}

std::string_view PowerShell::description() const { return catalogue::description("PowerShell"); }

std::optional<std::chrono::milliseconds> PowerShell::own_timeout(const nlohmann::json& args) const {
  if (args.is_object())
    if (auto it = args.find("run_in_background"); it != args.end() && it->is_boolean() && it->get<bool>())
      return std::nullopt;
  if (auto ms = shell_args::timeout_ms(args)) return std::chrono::milliseconds(*ms);
  return std::nullopt;
}

asio::awaitable<core::ToolResult> PowerShell::call(nlohmann::json args, const core::ToolContext& ctx,
                                                   async::CancellationToken cancel) const {
  return powershell::run(std::move(args), ctx, std::move(cancel), clock_, jobs_);
}

}  // namespace corvane::tools
