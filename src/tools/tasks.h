#pragma once
// TaskOutput and TaskStop: an agent's hold on what runs in the background. TaskOutput reads what a
// background job has written since the last read (optionally only the lines a regular expression finds
// something in) with the job's status; it never waits. TaskStop ends a background job's whole tree, or,
// in sessions given the Monitor, one of the session's own monitors, waiting until its watch has ended.
// Ids tell the two apart by their prefix: "mon_" names a monitor, anything else a job.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/compact_string.h"
#include "tools/background.h"
#include "tools/monitor_registry.h"
#include "tools/tool.h"

namespace re2 {
class RE2;
}

namespace corvane::tools {

namespace tasks {

// Bytes a `filter` may have.
inline constexpr std::size_t kMaxFilterBytes = 1024;
// Memory the compiled filter may take.
inline constexpr std::int64_t kFilterProgramBytes = 1048576;
// Characters of the command shown in a TaskOutput footer.
inline constexpr std::size_t kFooterCommandChars = 60;

nlohmann::json task_output_schema();
nlohmann::json task_stop_schema();

// One stream of a read as TaskOutput shows it: the bytes decoded (U+FFFD for invalid sequences); with a
// filter, only the lines it finds a match in, joined by single line feeds (a carriage return before a
// line feed goes with it); when bytes were dropped, "… [<n> earlier bytes dropped — output outran
// reads] …" and a line feed before it all.
std::string format_stream(std::string_view bytes, std::uint64_t dropped, const re2::RE2* filter);

// The reply to a read: stdout, then "[stderr]" and stderr when stderr shows anything, "(no new output)"
// when neither does, then "\n[<command's first line, clipped> · <status> · <s>s elapsed]".
std::string render_snapshot(const JobSnapshot& snapshot, const re2::RE2* filter);

}  // namespace tasks

class TaskOutput final : public Tool {
 public:
  explicit TaskOutput(std::shared_ptr<BackgroundJobs> jobs);

  std::string_view name() const override { return "TaskOutput"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // ToolError::InvalidArguments for a missing `task_id` or a bad `filter`; a failed output for a monitor
  // id or an id that names no job; otherwise the read, whatever the job's state.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
  std::shared_ptr<BackgroundJobs> jobs_;
};

class TaskStop final : public Tool {
 public:
  // The session whose monitors this TaskStop may stop, and where they are registered.
  struct MonitorAccess {
    CompactString session;
    std::shared_ptr<MonitorRegistry> registry;
  };

  // Without monitor access, "mon_" ids are answered as not available in this session.
  explicit TaskStop(std::shared_ptr<BackgroundJobs> jobs, std::optional<MonitorAccess> monitors = std::nullopt);

  std::string_view name() const override { return "TaskStop"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override;
  // A monitor's stop returns once its watch has ended (no time limit), or with ToolError::Cancelled when
  // the call is cancelled first (the monitor has been told to stop by then).
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

 private:
  nlohmann::json schema_;
  std::shared_ptr<BackgroundJobs> jobs_;
  std::optional<MonitorAccess> monitors_;
};

}  // namespace corvane::tools
