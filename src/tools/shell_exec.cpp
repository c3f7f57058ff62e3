#include "tools/shell_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/sleep.h"
#include "base/utf8.h"
#include "tools/shell_discovery.h"
#include "tools/text.h"

namespace corvane::tools {

namespace {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `bytes` to `fd`; the count written before a failure, and the failure's errno.
std::pair<std::size_t, int> write_fully(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return {done, w < 0 ? errno : EIO};
  }
  return {done, 0};
}

// Appends the whole file at `from` to `to_fd`; returns the bytes copied.
std::expected<std::uint64_t, std::string> append_file(int to_fd, const fs::path& from) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(os_error_text(errno));
  std::uint64_t total = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return total;
    if (auto [done, err] = write_fully(to_fd, std::string_view(buf.data(), static_cast<std::size_t>(n))); err != 0)
      return std::unexpected(os_error_text(err));
    total += static_cast<std::uint64_t>(n);
  }
}

std::expected<Fd, std::string> open_for_append(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error_text(errno));
  return fd;
}

bool blank(std::string_view bytes) { return utf8::trim_white_space(utf8::lossy(bytes)).empty(); }

}  // namespace

// --- capture ---------------------------------------------------------------------------------------------

StreamCapture::StreamCapture(std::optional<fs::path> staging_dir) : staging_dir_(std::move(staging_dir)) {}

void StreamCapture::write_to_spill(std::string_view bytes) {
  const auto [done, err] = write_fully(spill_->fd(), bytes);
  bytes_written_ += done;
  if (done > 0) last_byte_ = bytes[done - 1];
  if (err != 0) {
    spill_failed_ = true;
    bytes_lost_ += bytes.size() - done;
  }
}

void StreamCapture::push(std::string_view chunk) {
  if (chunk.empty()) return;
  if (spill_failed_) {
    bytes_lost_ += chunk.size();
    return;
  }
  if (spill_) {
    write_to_spill(chunk);
    return;
  }
  if (kept_.size() + chunk.size() <= INLINE_CAPTURE_LIMIT || !staging_dir_) {
    kept_.append(chunk);
    return;
  }
  auto file = events::offload::create_staging_file(*staging_dir_);
  if (!file) {
    spill_failed_ = true;
    bytes_lost_ += chunk.size();
    return;
  }
  spill_.emplace(std::move(*file));
  const std::string kept = std::exchange(kept_, std::string());
  write_to_spill(kept);
  if (spill_failed_) {
    bytes_lost_ += chunk.size();
    return;
  }
  write_to_spill(chunk);
}

CapturedStream StreamCapture::finish() && {
  CapturedStream out;
  out.bytes_lost = bytes_lost_;
  if (spill_) {
    out.data = CapturedStream::Spilled{spill_->path(), bytes_written_, last_byte_};
    spill_.reset();  // closes the file; nothing is buffered on our side
  } else {
    out.data = std::move(kept_);
  }
  return out;
}

// --- assembly --------------------------------------------------------------------------------------------

std::expected<void, std::string> append_output_note(CapturedOutput& output, std::string_view note) {
  if (note.empty()) return {};
  if (auto* text = std::get_if<core::ToolBody::Inline>(&output.value)) {
    text->text.append(note);
    return {};
  }
  auto& file = std::get<core::ToolBody::Spilled>(output.value);
  auto fd = open_for_append(file.path);
  if (!fd) return std::unexpected(fd.error());
  if (auto [done, err] = write_fully(fd->get(), note); err != 0) return std::unexpected(os_error_text(err));
  file.size_bytes += note.size();
  return {};
}

std::expected<CapturedOutput, std::string> assemble_captured_output(CapturedStream out, CapturedStream err,
                                                                    std::string_view trailer) {
  std::string incomplete;
  if (out.bytes_lost > 0 || err.bytes_lost > 0)
    incomplete = fmt::format(
        "\n\n[capture incomplete: {} bytes of stdout and {} bytes of stderr could not be persisted (spill failure)]",
        out.bytes_lost, err.bytes_lost);

  auto* out_text = std::get_if<std::string>(&out.data);
  auto* out_file = std::get_if<CapturedStream::Spilled>(&out.data);
  auto* err_text = std::get_if<std::string>(&err.data);
  auto* err_file = std::get_if<CapturedStream::Spilled>(&err.data);
  const bool out_ends_line = out_text ? (out_text->empty() || out_text->back() == '\n') : out_file->last_byte == '\n';
  const std::string_view marker = out_ends_line ? "[stderr]\n" : "\n[stderr]\n";

  CapturedOutput result;
  if (out_text && err_text) {
    std::string text = utf8::lossy(std::move(*out_text));
    std::string err_decoded = utf8::lossy(std::move(*err_text));
    if (!utf8::trim_white_space(err_decoded).empty()) {
      text.append(marker);
      text.append(err_decoded);
    }
    result.value = core::ToolBody::Inline{std::move(text)};
  } else if (out_file && err_text) {
    std::uint64_t size = out_file->bytes_written;
    if (!blank(*err_text)) {
      auto fd = open_for_append(out_file->path);
      if (!fd) return std::unexpected(fd.error());
      for (std::string_view piece : {marker, std::string_view(*err_text)}) {
        if (auto [done, e] = write_fully(fd->get(), piece); e != 0) return std::unexpected(os_error_text(e));
        size += piece.size();
      }
    }
    result.value = core::ToolBody::Spilled{out_file->path, size};
  } else if (out_file && err_file) {
    auto fd = open_for_append(out_file->path);
    if (!fd) return std::unexpected(fd.error());
    if (auto [done, e] = write_fully(fd->get(), marker); e != 0) return std::unexpected(os_error_text(e));
    auto copied = append_file(fd->get(), err_file->path);
    if (!copied) return std::unexpected(copied.error());
    std::error_code ec;
    fs::remove(err_file->path, ec);
    result.value = core::ToolBody::Spilled{out_file->path, out_file->bytes_written + marker.size() + *copied};
  } else {
    // Standard output in memory, standard error spilled: a new file beside the standard-error one.
    auto file = events::offload::create_staging_file(err_file->path.parent_path());
    if (!file) return std::unexpected(file.error().message());
    std::uint64_t size = 0;
    for (std::string_view piece : {std::string_view(*out_text), marker}) {
      if (auto [done, e] = write_fully(file->fd(), piece); e != 0) return std::unexpected(os_error_text(e));
      size += piece.size();
    }
    auto copied = append_file(file->fd(), err_file->path);
    if (!copied) return std::unexpected(copied.error());
    std::error_code ec;
    fs::remove(err_file->path, ec);
    result.value = core::ToolBody::Spilled{file->path(), size + *copied};
  }
  if (auto noted = append_output_note(result, incomplete); !noted) return std::unexpected(noted.error());
  if (auto noted = append_output_note(result, trailer); !noted) return std::unexpected(noted.error());
  return result;
}

// --- the command ------------------------------------------------------------------------------------------

namespace shell_exec {

platform::ChildSpec build_command(const PreparedCommand& prepared) {
  platform::ChildSpec spec;
  spec.program = prepared.interpreter.string();
  spec.args = prepared.interpreter_args;
  spec.args.push_back(prepared.command);
  spec.cwd = prepared.working_directory;
  return spec;
}

std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> spawn_contained(const PreparedCommand& prepared) {
  auto child = contained_process::spawn_in_job(build_command(prepared));
  if (!child) return std::unexpected(std::move(child.error()));
  return contained_process::contain(std::move(*child));
}

core::ToolOutput output_result(CapturedOutput content, std::optional<std::string> failure,
                               std::optional<fs::path> working_directory) {
  if (auto* text = std::get_if<core::ToolBody::Inline>(&content.value); text && text->text.empty())
    text->text = "(command produced no output)";
  core::ToolOutput out;
  out.body = std::move(content);
  out.failure_reason = std::move(failure);
  out.working_directory = std::move(working_directory);
  return out;
}

}  // namespace shell_exec

// --- the foreground run -----------------------------------------------------------------------------------

namespace {

enum class StopReason : int { None = 0, TimedOut = 1, Cancelled = 2 };

// How the waits beside the pump tell it to stop. The first request wins; an eventfd wakes its poll().
struct StopSignal {
  Fd event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<int> reason{0};

  void request(StopReason r) {
    int none = 0;
    if (!reason.compare_exchange_strong(none, static_cast<int>(r))) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event.get(), &one, sizeof one);
  }
  StopReason current() const { return static_cast<StopReason>(reason.load()); }
};

enum class Ending { Exited, TimedOut, Cancelled, WaitFailed };

struct PumpResult {
  Ending ending = Ending::Exited;
  platform::ChildExit exit;
  std::error_code wait_error;
  CapturedStream out;
  CapturedStream err;
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what `fd` has now (a bounded number of chunks, so one busy stream cannot starve the other and
// the stop checks), showing each chunk live and capturing it. End of file or a read error ends the stream.
void read_ready(Fd& fd, StreamCapture& capture, std::string& buf, const core::ToolContext& ctx) {
  for (int round = 0; round < 64 && fd.valid(); ++round) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      if (ctx.output_hook) ctx.show_output(utf8::lossy(chunk));
      capture.push(chunk);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
  }
}

// Drives one run on a blocking-pool thread: both pipes, the child's exit and the stop requests, checked
// in that order of precedence: cancellation, the child's end, the time-out.
PumpResult pump(ChildHandle& child, const core::ToolContext& ctx, const async::CancellationToken& cancel,
                StopSignal& stop) {
  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  set_nonblocking(out.get());
  set_nonblocking(err.get());
  StreamCapture out_capture(ctx.offload_staging);
  StreamCapture err_capture(ctx.offload_staging);
  std::string buf(kShellReadChunk, '\0');
  std::optional<platform::ChildExit> exited;

  auto finish = [&](Ending ending) {
    PumpResult r;
    r.ending = ending;
    if (exited) r.exit = *exited;
    r.out = std::move(out_capture).finish();
    r.err = std::move(err_capture).finish();
    return r;
  };

  for (;;) {
    pollfd fds[4];
    nfds_t n = 0;
    int i_out = -1, i_err = -1;
    if (out.valid()) { i_out = static_cast<int>(n); fds[n++] = {out.get(), POLLIN, 0}; }
    if (err.valid()) { i_err = static_cast<int>(n); fds[n++] = {err.get(), POLLIN, 0}; }
    if (!exited) fds[n++] = {child.report_fd(), POLLIN, 0};
    fds[n++] = {stop.event.get(), POLLIN, 0};
    // Without the eventfd (none could be made) stop requests are noticed by looking every few milliseconds.
    if (::poll(fds, n, stop.event.valid() ? -1 : 20) < 0 && errno != EINTR) {
      PumpResult r = finish(Ending::WaitFailed);
      r.wait_error = std::error_code(errno, std::generic_category());
      return r;
    }

    if (cancel.is_cancelled() || stop.current() == StopReason::Cancelled) {
      (void)child.kill();
      return finish(Ending::Cancelled);
    }
    if (i_out >= 0 && fds[i_out].revents != 0) read_ready(out, out_capture, buf, ctx);
    if (i_err >= 0 && fds[i_err].revents != 0) read_ready(err, err_capture, buf, ctx);
    if (!exited) {
      auto status = child.check_exit();
      if (!status) {
        PumpResult r = finish(Ending::WaitFailed);
        r.wait_error = status.error();
        return r;
      }
      exited = *status;
    }
    if (exited && !out.valid() && !err.valid()) return finish(Ending::Exited);
    if (stop.current() == StopReason::TimedOut) {
      (void)child.kill();
      // Every process that held a pipe is gone: what is left in them ends at their end.
      while (out.valid() || err.valid()) {
        read_ready(out, out_capture, buf, ctx);
        read_ready(err, err_capture, buf, ctx);
      }
      return finish(Ending::TimedOut);
    }
  }
}

core::ToolResult finish_run(PumpResult pumped, const std::string& tool_name, std::uint64_t timeout_ms,
                            std::optional<fs::path> new_working_directory) {
  std::string trailer;
  std::optional<std::string> failure;
  switch (pumped.ending) {
    case Ending::Cancelled:
      return std::unexpected(core::ToolError{core::ToolError::Cancelled{tool_name, std::nullopt}});
    case Ending::WaitFailed:
      return core::ToolOutput::failed("error waiting for command: " + pumped.wait_error.message());
    case Ending::Exited:
      if (const int code = pumped.exit.code(); code != 0) {
        trailer = fmt::format("\n\n[command exited with status {}]", code);
        failure = fmt::format("command exited with status {}", code);
      }
      break;
    case Ending::TimedOut:
      trailer = fmt::format("\n\n[timed out after {}s \xE2\x80\x94 process killed]", timeout_ms / 1000);
      failure = fmt::format("timed out after {}s", timeout_ms / 1000);
      break;
  }
  auto assembled = assemble_captured_output(std::move(pumped.out), std::move(pumped.err), trailer);
  if (!assembled) return core::ToolOutput::failed("captured output could not be assembled: " + assembled.error());
  return shell_exec::output_result(std::move(*assembled), std::move(failure), std::move(new_working_directory));
}

using RunJob = std::move_only_function<core::ToolResult()>;

asio::awaitable<void> await_run(RunJob job, std::optional<core::ToolResult>* out) {
  auto blocking = async::run_blocking(std::move(job));
  core::ToolResult r = co_await std::move(blocking);
  out->emplace(std::move(r));
}

// The time-out: fires once the clock reaches `deadline`. A wait cut short (the run ended first, or the
// caller's own cancellation) asks for a stop too; the pump has returned already in the first case.
asio::awaitable<void> await_deadline(std::shared_ptr<Clock> clock, Clock::steady_time deadline,
                                     std::shared_ptr<StopSignal> stop) {
  auto slept = co_await async::sleep_until(std::move(clock), deadline);
  stop->request(slept ? StopReason::TimedOut : StopReason::Cancelled);
}

asio::awaitable<void> await_cancel(async::CancellationToken cancel, std::shared_ptr<StopSignal> stop) {
  auto fired = co_await cancel.cancelled();
  if (fired) stop->request(StopReason::Cancelled);
}

}  // namespace

asio::awaitable<core::ToolResult> run_shell_command(ShellRunRequest request) {
  if (request.cancel.is_cancelled())
    co_return std::unexpected(core::ToolError{core::ToolError::Cancelled{request.tool_name, std::nullopt}});
  if (!request.clock) request.clock = Clock::system();

  auto spawn_job = [prepared = request.prepared] { return contained_process::spawn_in_job(shell_exec::build_command(prepared)); };
  auto spawning = async::run_blocking(std::move(spawn_job));
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    const std::error_code code = spawned.error().code;
    const std::string hint = request.missing_hint ? request.missing_hint(code) : std::string();
    co_return core::ToolOutput::failed(shell_start_failure(request.prepared.interpreter, code, hint));
  }
  // The time-out runs from the launch.
  const Clock::steady_time deadline = request.clock->now_steady() + std::chrono::milliseconds(request.timeout_ms);

  auto stop = std::make_shared<StopSignal>();
  std::shared_ptr<ChildHandle> child(std::move(*spawned));
  RunJob job = [child, stop, ctx = request.context, cancel = request.cancel, tool = request.tool_name,
                timeout_ms = request.timeout_ms, wd = request.new_working_directory]() mutable -> core::ToolResult {
    PumpResult pumped = pump(*child, ctx, cancel, *stop);
    // Released: the command has ended (or was killed with its tree); what it left running with its
    // pipes closed lives on.
    child.reset();
    return finish_run(std::move(pumped), tool, timeout_ms, std::move(wd));
  };
  child.reset();

  std::optional<core::ToolResult> result;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(await_run(std::move(job), &result));
  ops.push_back(await_deadline(request.clock, deadline, stop));
  ops.push_back(await_cancel(request.cancel, stop));
  auto race = async::first_of(std::move(ops));
  co_await std::move(race);
  // The run's job always completes once started; without a result it never ran (the pool was stopping).
  if (!result) co_return std::unexpected(core::ToolError{core::ToolError::Cancelled{request.tool_name, std::nullopt}});
  co_return std::move(*result);
}

core::GateSubject shell_exec::gate_subject(const nlohmann::json& args, std::string_view no_command,
                                           core::ShellKind kind) {
  const nlohmann::json* command = nullptr;
  if (args.is_object())
    if (auto it = args.find("command"); it != args.end() && it->is_string()) command = &*it;
  const std::string first = command ? text::first_line_clipped(command->get_ref<const std::string&>(), 120) : "";
  core::GateSubject::Described d;
  d.summary = first.empty() ? std::string(no_command) : "run: " + first;
  if (command) d.shell = core::ShellCommand{command->get<std::string>(), kind};
  return {std::move(d)};
}

}  // namespace corvane::tools
