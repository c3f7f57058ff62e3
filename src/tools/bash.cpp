#include "tools/bash.h"

#include "tools/background.h"
#include "tools/catalogue.h"
#include "tools/shell_args.h"
#include "tools/shell_discovery.h"
#include "tools/text.h"

namespace corvane::tools {

namespace bash {

using nlohmann::json;

json input_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}, {"description", "The shell command line to run (bash syntax)."}}},
        {"cwd",
         {{"type", "string"},
          {"description",
           "Directory to run in, relative to the session working directory. Must be within the workspace. A `cd` "
           "inside `command` does not persist. For a foreground command it also becomes the working directory for "
           "subsequent commands; for a background job it sets where that job runs but does NOT move the session "
           "working directory."}}},
        {"timeout",
         {{"type", "integer"},
          {"description",
           "Timeout in milliseconds. Defaults to 120000; capped at 600000. On timeout the process tree is killed. "
           "Ignored when run_in_background is true."}}},
        {"run_in_background",
         {{"type", "boolean"},
          {"description",
           "When true, start the command in the background and return immediately with a job id instead of waiting "
           "for it to finish. Read its accumulated output with TaskOutput(task_id=\xE2\x80\xA6) and stop it with "
           "TaskStop(task_id=\xE2\x80\xA6). `timeout` is ignored; the job runs until it exits, you stop it, or the "
           "session ends."}}}}},
      {"required", {"command"}}};
}

core::GateSubject gate_subject(const json& args) {
  return shell_exec::gate_subject(args, "run a shell command", core::ShellKind::Bash);
}

ShellRunRequest request(std::string command, std::filesystem::path working_directory) {
  ShellRunRequest r;
  r.prepared = PreparedCommand{shell_discovery::bash_path(), {"-c"}, std::move(command), std::move(working_directory)};
  r.tool_name = "Bash";
  r.missing_hint = &bash_missing_hint;
  return r;
}

asio::awaitable<core::ToolResult> run(nlohmann::json args, core::ToolContext ctx, async::CancellationToken cancel,
                                      std::shared_ptr<Clock> clock, std::shared_ptr<BackgroundJobs> jobs) {
  auto parsed = shell_args::parse("Bash", args, ctx);
  if (!parsed) co_return std::move(parsed.error());
  if (parsed->run_in_background) {
    if (!jobs) co_return core::ToolOutput::failed(std::string(kNoBackgroundJobs));
    ShellRunRequest req = request(parsed->command, std::move(parsed->working_directory));
    auto launching = background::launch_background_shell(std::move(jobs), std::move(req.prepared), req.missing_hint,
                                                         std::move(parsed->command), std::move(ctx));
    core::ToolResult result = co_await std::move(launching);
    co_return result;
  }
  ShellRunRequest req = request(std::move(parsed->command), std::move(parsed->working_directory));
  req.new_working_directory = std::move(parsed->explicit_working_directory);
  req.context = std::move(ctx);
  req.cancel = std::move(cancel);
  req.timeout_ms = parsed->timeout_ms;
  req.clock = std::move(clock);
  auto running = run_shell_command(std::move(req));
  core::ToolResult result = co_await std::move(running);
  co_return result;
}

}  // namespace bash

std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> spawn_bash_child(
    std::string command, std::filesystem::path working_directory) {
  return shell_exec::spawn_contained(bash::request(std::move(command), std::move(working_directory)).prepared);
}

Bash::Bash(std::shared_ptr<BackgroundJobs> jobs, std::shared_ptr<Clock> clock)
    : schema_(bash::input_schema()), jobs_(std::move(jobs)), clock_(std::move(clock)) {}

std::string_view Bash::description() const { return catalogue::description("Bash"); }

std::optional<std::chrono::milliseconds> Bash::own_timeout(const nlohmann::json& args) const {
  if (args.is_object())
    if (auto it = args.find("run_in_background"); it != args.end() && it->is_boolean() && it->get<bool>())
      return std::nullopt;
  if (auto ms = shell_args::timeout_ms(args)) return std::chrono::milliseconds(*ms);
  return std::nullopt;
}

asio::awaitable<core::ToolResult> Bash::call(nlohmann::json args, const core::ToolContext& ctx,
                                             async::CancellationToken cancel) const {
  return bash::run(std::move(args), ctx, std::move(cancel), clock_, jobs_);
}

}  // namespace corvane::tools
