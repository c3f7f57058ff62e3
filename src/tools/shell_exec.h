#pragma once
// One shell command run in the foreground, to its end, for a Bash or PowerShell call: a fresh
// interpreter in a contained tree, both output streams read as they come (shown live through the
// context's output hook), each kept in memory up to INLINE_CAPTURE_LIMIT bytes and spilled whole to a
// staging file beyond it, under the call's time-out and cancellation; then one result text (or one
// result file) with its notes:
//
//   <stdout>[stderr]\n<stderr>\n\n[capture incomplete: ...]\n\n[command exited with status N]
//
// Standard input is the null device. Nothing carries over from one call to the next.
//
// The time-out and the cancellation hold until both pipes are at their end, not only until the command
// exits: a process the command left running with a pipe open cannot keep the call waiting past them. A
// time-out or a cancellation kills the whole tree; a command that ends by itself leaves what it started
// running once the pipes are closed (as a released child does).
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/cancellation.h"
#include "base/clock.h"
#include "core/gate_subject.h"
#include "core/tool_context.h"
#include "core/tool_output.h"
#include "core/tool_set.h"
#include "events/offload_staging.h"
#include "tools/contained_process.h"

namespace corvane::tools {

// A stream stays in memory while its kept bytes plus the arriving chunk are at most this.
inline constexpr std::size_t INLINE_CAPTURE_LIMIT = 51200;
// Bytes asked of a pipe per read.
inline constexpr std::size_t kShellReadChunk = 16384;

// The hint appended to a start failure, given the spawn error (bash_missing_hint, powershell_missing_hint).
using MissingInterpreterHint = std::string (*)(std::error_code);

// What runs: the interpreter with its fixed arguments, then the command text as one more argument.
struct PreparedCommand {
  std::filesystem::path interpreter;
  std::vector<std::string> interpreter_args;  // Bash: "-c"
  std::string command;
  std::filesystem::path working_directory;
};

struct ShellRunRequest {
  PreparedCommand prepared;
  std::string tool_name;  // "Bash" or "PowerShell": named by the cancellation error
  MissingInterpreterHint missing_hint = nullptr;
  // Handed back on the result of a run that started (even one that failed or timed out).
  std::optional<std::filesystem::path> new_working_directory;
  core::ToolContext context;  // staging folder and output hook
  async::CancellationToken cancel;
  std::uint64_t timeout_ms = 120000;  // the run does not clamp
  std::shared_ptr<Clock> clock;       // the time-out's; the system clock when null
};

// What one pipe yielded.
struct CapturedStream {
  struct Spilled {
    std::filesystem::path path;
    std::uint64_t bytes_written = 0;
    char last_byte = 0;
  };
  std::variant<std::string, Spilled> data;
  std::uint64_t bytes_lost = 0;  // bytes that could not be kept after a spill failure
};

// Inline text, or a staging file with its size.
using CapturedOutput = core::ToolBody;

// One stream's capture: memory up to the limit, then (with a staging folder) the whole stream in a
// staging file. A staging file that cannot be made or written keeps what it has; every later byte is
// only counted as lost. Without a staging folder the stream stays in memory whatever its size.
class StreamCapture {
 public:
  explicit StreamCapture(std::optional<std::filesystem::path> staging_dir);
  void push(std::string_view chunk);
  CapturedStream finish() &&;

 private:
  void write_to_spill(std::string_view bytes);

  std::optional<std::filesystem::path> staging_dir_;
  std::string kept_;
  std::optional<events::offload::StagingFile> spill_;
  std::uint64_t bytes_written_ = 0;
  char last_byte_ = 0;
  std::uint64_t bytes_lost_ = 0;
  bool spill_failed_ = false;
};

// Standard output, then "[stderr]" and standard error when it holds more than white space, then the
// incomplete note, then `trailer`. Files are merged by streaming copies; the standard-error spill file is
// deleted once copied. The error is the I/O error's text.
std::expected<CapturedOutput, std::string> assemble_captured_output(CapturedStream out, CapturedStream err,
                                                                    std::string_view trailer);
// Appends `note` to the text, or to the end of the file (its size grows by the note's length).
std::expected<void, std::string> append_output_note(CapturedOutput& output, std::string_view note);

namespace shell_exec {

// The child command: the interpreter, its fixed arguments, the command text; the working folder; standard
// input the null device, standard output and error piped.
platform::ChildSpec build_command(const PreparedCommand& prepared);
// The command started in a tree of its own that is ended whole when the handle is dropped.
std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> spawn_contained(const PreparedCommand& prepared);
// The call's output: empty inline text becomes "(command produced no output)"; `failure` marks it failed;
// `working_directory` moves the session there.
core::ToolOutput output_result(CapturedOutput content, std::optional<std::string> failure,
                               std::optional<std::filesystem::path> working_directory);
// What the gate shows of a shell call: "run: " and the command's first line (clipped), or `no_command`
// when the arguments carry no command text.
core::GateSubject gate_subject(const nlohmann::json& args, std::string_view no_command, core::ShellKind kind);

}  // namespace shell_exec

// Runs the request to its end: its output (failed for a non-zero exit, a time-out, a start failure), or
// ToolError::Cancelled once the token fires (the tree killed, no output kept).
asio::awaitable<core::ToolResult> run_shell_command(ShellRunRequest request);

}  // namespace corvane::tools
