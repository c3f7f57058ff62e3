#include "tools/tasks.h"

#include <re2/re2.h>

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/select.h"
#include "base/utf8.h"
#include "tools/catalogue.h"
#include "tools/text.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace {

using nlohmann::json;

constexpr std::string_view kMonitorPrefix = "mon_";

bool names_monitor(std::string_view id) { return id.size() >= kMonitorPrefix.size() && id.starts_with(kMonitorPrefix); }

core::ToolError invalid(std::string_view tool, std::string message) {
  return core::ToolError{core::ToolError::InvalidArguments{std::string(tool), std::move(message)}};
}

std::uint64_t whole_seconds(Clock::steady_time::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The `filter` argument: none when absent or null, else the compiled expression.
std::expected<std::unique_ptr<re2::RE2>, core::ToolError> read_filter(const json& args) {
  auto it = args.find("filter");
  if (it == args.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return std::unexpected(invalid("TaskOutput", "`filter` must be a string"));
  const std::string& pattern = it->get_ref<const std::string&>();
  if (pattern.size() > tasks::kMaxFilterBytes)
    return std::unexpected(invalid(
        "TaskOutput", fmt::format("`filter` is too long ({} bytes; max {})", pattern.size(), tasks::kMaxFilterBytes)));
  re2::RE2::Options options;
  options.set_max_mem(tasks::kFilterProgramBytes);
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok())
    return std::unexpected(invalid("TaskOutput", "`filter` is not a valid regular expression: " + re->error()));
  return re;
}

asio::awaitable<core::ToolResult> task_output(std::shared_ptr<BackgroundJobs> jobs, json args) {
  auto id = tool_args::require_str(args, "task_id", "TaskOutput");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string task_id(*id);
  if (names_monitor(task_id))
    co_return core::ToolOutput::failed(fmt::format(
        "`{}` is a monitor, not a background job. Monitor events stream to you automatically as they happen, and "
        "the full transcript is written to the capture file reported when the monitor started \xE2\x80\x94 Read that "
        "file for history. TaskOutput reads background jobs (`bg_*`) only.",
        task_id));
  auto filter = read_filter(args);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  std::optional<JobSnapshot> snapshot = jobs ? background::read_new_output(*jobs, task_id) : std::nullopt;
  if (!snapshot)
    co_return core::ToolOutput::failed(
        fmt::format("no background job with id `{}` \xE2\x80\x94 it may have been killed, already reaped, or never "
                    "existed. Use the id returned when you started it.",
                    task_id));
  co_return core::ToolOutput::inline_text(tasks::render_snapshot(*snapshot, filter->get()));
}

asio::awaitable<std::expected<void, async::AsyncError>> wait_finished(async::CancellationToken finished) {
  auto wait = finished.cancelled();
  co_return co_await std::move(wait);
}

asio::awaitable<core::ToolResult> stop_monitor(TaskStop::MonitorAccess access, std::string task_id,
                                               async::CancellationToken cancel) {
  std::optional<MonitorEntry> entry = access.registry->take_for_stop(task_id, access.session.view());
  if (!entry)
    co_return core::ToolOutput::failed(fmt::format(
        "no monitor with id `{}` \xE2\x80\x94 it may have already stopped or never existed.", task_id));
  entry->stop.cancel();

  std::optional<std::expected<void, async::AsyncError>> finished;
  std::optional<std::expected<void, async::AsyncError>> cancelled;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(async::store_result(wait_finished(entry->finished), &finished));
  ops.push_back(async::store_result(cancel.cancelled(), &cancelled));
  auto race = async::first_of(std::move(ops));
  co_await std::move(race);
  if (!entry->finished.is_cancelled())
    co_return std::unexpected(core::ToolError{core::ToolError::Cancelled{"TaskStop", std::nullopt}});

  const std::uint64_t seconds = whole_seconds(access.registry->clock()->now_steady() - entry->started);
  const std::string transcript = entry->capture_path
                                     ? "Full transcript: " + entry->capture_path->string()
                                     : std::string("No transcript file (no offload store wired).");
  co_return core::ToolOutput::inline_text(
      fmt::format("Stopped monitor `{}` ({}) after {}s. {}", task_id, entry->description, seconds, transcript));
}

core::ToolOutput stop_job(BackgroundJobs* jobs, const std::string& task_id) {
  const JobStopOutcome outcome = jobs ? background::stop_job(*jobs, task_id) : JobStopOutcome{JobStopOutcome::NoSuchJob{}};
  if (std::holds_alternative<JobStopOutcome::Stopped>(outcome.v))
    return core::ToolOutput::inline_text(fmt::format("Stopped background job `{}` and its process tree.", task_id));
  if (auto* done = std::get_if<JobStopOutcome::AlreadyFinished>(&outcome.v))
    return core::ToolOutput::inline_text(
        fmt::format("Background job `{}` had already finished ({}).", task_id, done->status.describe()));
  return core::ToolOutput::failed(fmt::format(
      "no background task with id `{}` \xE2\x80\x94 it may have already been reaped or never existed.", task_id));
}

asio::awaitable<core::ToolResult> task_stop(std::shared_ptr<BackgroundJobs> jobs,
                                            std::optional<TaskStop::MonitorAccess> monitors, json args,
                                            async::CancellationToken cancel) {
  auto id = tool_args::require_str(args, "task_id", "TaskStop");
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string task_id(*id);
  if (!names_monitor(task_id)) co_return stop_job(jobs.get(), task_id);
  if (!monitors || !monitors->registry)
    co_return core::ToolOutput::failed(fmt::format(
        "no monitor with id `{}` \xE2\x80\x94 monitors are not available in this session.", task_id));
  auto stopping = stop_monitor(std::move(*monitors), std::move(task_id), std::move(cancel));
  core::ToolResult result = co_await std::move(stopping);
  co_return result;
}

}  // namespace

namespace tasks {

json task_output_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"task_id",
         {{"type", "string"},
          {"description", "The id of the background job to read, as returned when it started (e.g. `bg_1`)."}}},
        {"filter",
         {{"type", "string"},
          {"description",
           "Optional regular expression; only output lines matching it are returned. Maximum 1,024 UTF-8 "
           "bytes."}}}}},
      {"required", {"task_id"}}};
}

json task_stop_schema() {
  return json{{"type", "object"},
              {"properties",
               {{"task_id",
                 {{"type", "string"},
                  {"description",
                   "The id of the background task to stop, as returned when it started (e.g. `bg_1`, `mon_2`)."}}}}},
              {"required", {"task_id"}}};
}

std::string format_stream(std::string_view bytes, std::uint64_t dropped, const re2::RE2* filter) {
  std::string text = utf8::lossy(bytes);
  if (filter) {
    std::string kept;
    bool any = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      std::string_view line(text);
      if (nl == std::string::npos) {
        line = line.substr(pos);
        pos = text.size();
      } else {
        line = line.substr(pos, nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        pos = nl + 1;
      }
      if (!re2::RE2::PartialMatch(line, *filter)) continue;
      if (any) kept += '\n';
      kept.append(line);
      any = true;
    }
    text = std::move(kept);
  }
  if (dropped == 0) return text;
  return fmt::format("\xE2\x80\xA6 [{} earlier bytes dropped \xE2\x80\x94 output outran reads] \xE2\x80\xA6\n{}", dropped,
                     text);
}

std::string render_snapshot(const JobSnapshot& snapshot, const re2::RE2* filter) {
  std::string body = format_stream(snapshot.stdout_bytes, snapshot.stdout_dropped, filter);
  const std::string err = format_stream(snapshot.stderr_bytes, snapshot.stderr_dropped, filter);
  if (!err.empty()) {
    if (!body.empty() && !body.ends_with('\n')) body += '\n';
    body += "[stderr]\n";
    body += err;
  } else if (body.empty()) {
    body = "(no new output)";
  }
  if (!body.ends_with('\n')) body += '\n';
  body += fmt::format("\n[{} \xC2\xB7 {} \xC2\xB7 {}s elapsed]", text::first_line_clipped(snapshot.command, kFooterCommandChars),
                      snapshot.status.describe(), whole_seconds(snapshot.elapsed));
  return body;
}

}  // namespace tasks

TaskOutput::TaskOutput(std::shared_ptr<BackgroundJobs> jobs)
    : schema_(tasks::task_output_schema()), jobs_(std::move(jobs)) {}

std::string_view TaskOutput::description() const { return catalogue::description("TaskOutput"); }

core::GateSubject TaskOutput::gate_subject(const nlohmann::json&) const { return {core::GateSubject::Nothing{}}; }

asio::awaitable<core::ToolResult> TaskOutput::call(nlohmann::json args, const core::ToolContext&,
                                                   async::CancellationToken) const {
  return task_output(jobs_, std::move(args));
}

TaskStop::TaskStop(std::shared_ptr<BackgroundJobs> jobs, std::optional<MonitorAccess> monitors)
    : schema_(tasks::task_stop_schema()), jobs_(std::move(jobs)), monitors_(std::move(monitors)) {}

std::string_view TaskStop::description() const { return catalogue::description("TaskStop"); }

core::GateSubject TaskStop::gate_subject(const nlohmann::json&) const {
  return {core::GateSubject::OpaqueSideEffect{}};
}

asio::awaitable<core::ToolResult> TaskStop::call(nlohmann::json args, const core::ToolContext&,
                                                 async::CancellationToken cancel) const {
  return task_stop(jobs_, monitors_, std::move(args), std::move(cancel));
}

}  // namespace corvane::tools
