#pragma once
// PowerShell: runs a script in a fresh PowerShell 7 (`pwsh -NoProfile -NonInteractive -Command <script>`),
// the script being POWERSHELL_PRELUDE followed by the command. Arguments, the foreground run and the
// working-directory rules are Bash's (shell_args.h, shell_exec.h); the interpreter is looked up again at
// every launch (shell_discovery::powershell_path).
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "tools/contained_process.h"
#include "tools/shell_exec.h"
#include "tools/tool.h"

namespace corvane::tools {

class BackgroundJobs;

// Output in UTF-8, no progress records; a console that refuses the encoding does not stop the script.
inline constexpr std::string_view POWERSHELL_PRELUDE =
    "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}; $ProgressPreference='SilentlyContinue';\n";
inline constexpr std::array<std::string_view, 3> POWERSHELL_ARGUMENTS = {"-NoProfile", "-NonInteractive", "-Command"};

namespace powershell {

nlohmann::json input_schema();
// "run: <first line, clipped at 120 characters>" (or "run a PowerShell script") with the whole command
// as a PowerShell shell part when `command` is a string.
core::GateSubject gate_subject(const nlohmann::json& args);
// The request for `script` (prelude included) in `working_directory`, with a fresh interpreter lookup.
ShellRunRequest request(std::string script, std::filesystem::path working_directory);
// A background call goes to `jobs` (background::launch_background_shell); without a table it is answered
// with kNoBackgroundJobs.
asio::awaitable<core::ToolResult> run(nlohmann::json args, core::ToolContext ctx, async::CancellationToken cancel,
                                      std::shared_ptr<Clock> clock, std::shared_ptr<BackgroundJobs> jobs);

// For the Monitor: the script for `command`, contained (dropping the handle ends the tree).
std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> spawn_for_monitor(
    std::string command, std::filesystem::path working_directory);
// "could not start shell `<pwsh>`: <error text><hint>", from a second, independent lookup.
std::string monitor_spawn_failure(std::string command, std::filesystem::path working_directory,
                                  std::error_code spawn_error);

}  // namespace powershell

class PowerShell final : public Tool {
 public:
  explicit PowerShell(std::shared_ptr<BackgroundJobs> jobs = nullptr, std::shared_ptr<Clock> clock = Clock::system());

  std::string_view name() const override { return "PowerShell"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override {
    return powershell::gate_subject(args);
  }
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;
  std::optional<std::chrono::milliseconds> own_timeout(const nlohmann::json& args) const override;

 private:
  nlohmann::json schema_;
  std::shared_ptr<BackgroundJobs> jobs_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace corvane::tools
