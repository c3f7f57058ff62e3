#pragma once
// Bash: runs a command line in a fresh bash (`bash -c <command>`), in the session working directory or
// the `cwd` it names, in the foreground under a time-out (shell_exec.h). A foreground `cwd` moves the
// session there, even when the command fails or times out.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "tools/contained_process.h"
#include "tools/shell_exec.h"
#include "tools/tool.h"

namespace corvane::tools {

class BackgroundJobs;

namespace bash {

nlohmann::json input_schema();
// "run: <first line, clipped at 120 characters>" (or "run a shell command") with the whole command as a
// Bash shell part when `command` is a string.
core::GateSubject gate_subject(const nlohmann::json& args);
// The foreground request for `command` in `working_directory`, without context, token or time-out.
ShellRunRequest request(std::string command, std::filesystem::path working_directory);
// The whole call: arguments checked, then the foreground run (or the background answer).
// A background call goes to `jobs` (background::launch_background_shell); without a table it is answered
// with kNoBackgroundJobs.
asio::awaitable<core::ToolResult> run(nlohmann::json args, core::ToolContext ctx, async::CancellationToken cancel,
                                      std::shared_ptr<Clock> clock, std::shared_ptr<BackgroundJobs> jobs);

}  // namespace bash

// For the Monitor: `bash -c <command>` in `working_directory`, contained (dropping the handle ends the
// tree). The error is the spawn's, unworded (monitor_bash_spawn_failure words it).
std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> spawn_bash_child(
    std::string command, std::filesystem::path working_directory);

// The answer to `run_in_background` while the session has no job table.
inline constexpr std::string_view kNoBackgroundJobs = "background jobs are not available in this session";

class Bash final : public Tool {
 public:
  // `jobs` is the session's job table (may be null); `clock` times the foreground time-outs.
  explicit Bash(std::shared_ptr<BackgroundJobs> jobs = nullptr, std::shared_ptr<Clock> clock = Clock::system());

  std::string_view name() const override { return "Bash"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override { return bash::gate_subject(args); }
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;
  std::optional<std::chrono::milliseconds> own_timeout(const nlohmann::json& args) const override;

 private:
  nlohmann::json schema_;
  std::shared_ptr<BackgroundJobs> jobs_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace corvane::tools
