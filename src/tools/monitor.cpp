#include "tools/monitor.h"

#include <asio/this_coro.hpp>

#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/sleep.h"
#include "base/log/log.h"
#include "base/utf8.h"
#include "events/offload_staging.h"
#include "net/websocket.h"
#include "tools/bash.h"
#include "tools/catalogue.h"
#include "tools/monitor_watch.h"
#include "tools/powershell.h"
#include "tools/shell_discovery.h"
#include "tools/shell_exec.h"
#include "tools/text.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace monitor {

namespace {

using nlohmann::json;

constexpr std::string_view kTool = "Monitor";
constexpr std::string_view kLog = "corvane_tools::monitor";

core::ToolError bad(std::string message) {
  return core::ToolError(core::ToolError::InvalidArguments{std::string(kTool), std::move(message)});
}

// The scheme of text the URL reader refused for its scheme: the letters before the first ':', lowered.
std::string scheme_of(std::string_view text) {
  return ascii::to_lower(text.substr(0, text.find(':')));
}

void discard(std::optional<CaptureFile>& capture) {
  if (!capture) return;
  capture->fd.reset();
  std::error_code ignored;
  std::filesystem::remove(capture->path, ignored);
  capture.reset();
}

struct Spawned {
  std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> child;
  std::string failure;  // the start-failure text when `child` is an error
};

std::move_only_function<Spawned()> spawn_job(std::string command, std::filesystem::path cwd) {
  return [command = std::move(command), cwd = std::move(cwd)]() -> Spawned {
    if (shell_discovery::bash_available()) {
      auto child = spawn_bash_child(command, cwd);
      std::string failure = child ? std::string() : monitor_bash_spawn_failure(child.error().code);
      return Spawned{std::move(child), std::move(failure)};
    }
    auto child = powershell::spawn_for_monitor(command, cwd);
    std::string failure = child ? std::string() : powershell::monitor_spawn_failure(command, cwd, child.error().code);
    return Spawned{std::move(child), std::move(failure)};
  };
}

std::optional<std::filesystem::path> path_of(const std::optional<CaptureFile>& capture) {
  if (!capture) return std::nullopt;
  return capture->path;
}

std::optional<CaptureWriter> writer_of(std::optional<CaptureFile>& capture) {
  if (!capture) return std::nullopt;
  return CaptureWriter(std::move(capture->fd));
}

asio::awaitable<core::ToolResult> launch_command(std::shared_ptr<const Monitor::Shared> shared, MonitorArgs args,
                                                 std::string command, core::ToolContext ctx) {
  std::optional<CaptureFile> capture = create_capture_file(ctx.offload_staging);
  auto registered = shared->registry->register_monitor(shared->session.view(), args.description, path_of(capture));
  if (!registered) {
    discard(capture);
    co_return core::ToolOutput::failed(std::move(registered.error()));
  }
  // Starting a process blocks briefly: off the I/O threads.
  auto spawning = async::run_blocking(spawn_job(command, ctx.working_directory));
  Spawned spawned = co_await std::move(spawning);
  if (!spawned.child) {
    shared->registry->unregister(registered->id);
    discard(capture);
    co_return core::ToolOutput::failed(std::move(spawned.failure));
  }
  const std::optional<std::filesystem::path> capture_path = path_of(capture);
  CommandWatch watch{MonitorFeed(registered->id, shared->session, args.description, capture_path),
                     std::move(*spawned.child),
                     Fd(),
                     Fd(),
                     args.timeout,
                     shared->registry,
                     registered->stop,
                     registered->finished,
                     writer_of(capture)};
  watch.stdout_pipe = watch.child->take_stdout();
  watch.stderr_pipe = watch.child->take_stderr();
  async::TaskFn task = [watch = std::move(watch)]() mutable { return run_command_watch(std::move(watch)); };
  async::spawn(shared->registry->runtime(), "monitor_command", std::move(task));
  co_return core::ToolOutput::inline_text(start_reply(registered->id, args.description, args.timeout, capture_path));
}

using Connected = std::optional<std::expected<std::unique_ptr<net::WebSocketClient>, std::string>>;

asio::awaitable<void> connect_into(SocketTarget target, Connected* out) {
  auto connecting = connect_socket(std::move(target));
  out->emplace(co_await std::move(connecting));
}

asio::awaitable<core::ToolResult> launch_socket(std::shared_ptr<const Monitor::Shared> shared, MonitorArgs args,
                                                WsSource source, core::ToolContext ctx,
                                                async::CancellationToken cancel) {
  if (auto blocked = egress::check_literal_ip(shared->egress, source.url))
    co_return core::ToolOutput::failed(blocked->message());
  const std::string host(source.url.host());
  if (host.empty()) co_return core::ToolOutput::failed("the ws url has no host");
  const std::uint16_t port = source.url.port_or_default();

  SocketTarget target{source.url, host, port, std::move(source.protocols), shared->egress, shared->options.lookup,
                      shared->options.ws_ca_pem};
  const std::shared_ptr<Clock> clock = shared->registry->clock();
  const Clock::steady_time deadline = clock->now_steady() + kConnectDeadline;
  Connected connected;
  std::optional<std::expected<void, async::AsyncError>> expired, cancelled;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(connect_into(std::move(target), &connected));
  ops.push_back(async::store_result(async::sleep_until(clock, deadline), &expired));
  ops.push_back(async::store_result(cancel.cancelled(), &cancelled));
  auto racing = async::first_of(std::move(ops));
  co_await std::move(racing);
  // A connection that lost its race is dropped here; only a stood connection goes on.
  if (cancel.is_cancelled())
    co_return std::unexpected(core::ToolError(core::ToolError::Cancelled{std::string(kTool), std::nullopt}));
  if (!connected || (!*connected && expired && *expired))
    co_return core::ToolOutput::failed(fmt::format("connecting to `{}:{}` timed out after 15s", host, port));
  if (!*connected) co_return core::ToolOutput::failed(std::move(connected->error()));

  std::optional<CaptureFile> capture = create_capture_file(ctx.offload_staging);
  auto registered = shared->registry->register_monitor(shared->session.view(), args.description, path_of(capture));
  if (!registered) {
    discard(capture);
    co_return core::ToolOutput::failed(std::move(registered.error()));
  }
  const std::optional<std::filesystem::path> capture_path = path_of(capture);
  SocketWatch watch{MonitorFeed(registered->id, shared->session, args.description, capture_path),
                    std::move(**connected),
                    args.timeout,
                    shared->registry,
                    registered->stop,
                    registered->finished,
                    writer_of(capture)};
  async::TaskFn task = [watch = std::move(watch)]() mutable { return run_socket_watch(std::move(watch)); };
  async::spawn(shared->registry->runtime(), "monitor_socket", std::move(task));
  co_return core::ToolOutput::inline_text(start_reply(registered->id, args.description, args.timeout, capture_path));
}

asio::awaitable<core::ToolResult> run(std::shared_ptr<const Monitor::Shared> shared, json args, core::ToolContext ctx,
                                      async::CancellationToken cancel) {
  auto parsed = parse_args(args);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (auto* command = std::get_if<std::string>(&parsed->source)) {
    std::string text = std::move(*command);
    auto launching = launch_command(std::move(shared), std::move(*parsed), std::move(text), std::move(ctx));
    co_return co_await std::move(launching);
  }
  WsSource source = std::get<WsSource>(std::move(parsed->source));
  auto launching = launch_socket(std::move(shared), std::move(*parsed), std::move(source), std::move(ctx),
                                 std::move(cancel));
  co_return co_await std::move(launching);
}

}  // namespace

json input_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"command",
         {{"type", "string"},
          {"description",
           "Shell command or script. Each stdout line is an event; exit ends the watch. Exactly one of `command` and "
           "`ws`."}}},
        {"ws",
         {{"type", "object"},
          {"properties",
           {{"url", {{"type", "string"}, {"description", "ws:// or wss:// URL."}}},
            {"protocols",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "Optional subprotocols for the handshake."}}}}},
          {"required", {"url"}},
          {"description",
           "WebSocket to open instead of a command. Each text frame is an event; socket close ends the watch. Exactly "
           "one of `command` and `ws`."}}},
        {"description",
         {{"type", "string"},
          {"description",
           "Short, specific description of what you are watching \xE2\x80\x94 it heads every event batch (\"errors in "
           "deploy.log\", not \"watching logs\")."}}},
        {"timeout_ms",
         {{"type", "integer"},
          {"minimum", kMinTimeoutMs},
          {"maximum", kMaxTimeoutMs},
          {"description",
           "Required timeout in milliseconds, from 1000 through 3600000. Ignored when persistent is true."}}},
        {"persistent",
         {{"type", "boolean"},
          {"description",
           "Required. When true, run for the lifetime of the session with no timeout; use this for session-length "
           "watches like PR monitoring or log tails. Stop with TaskStop."}}}}},
      {"required", {"description", "timeout_ms", "persistent"}}};
}

core::GateSubject gate_subject(const json& args) {
  std::string summary = "monitor: a background source";
  if (args.is_object())
    if (auto it = args.find("description"); it != args.end() && it->is_string())
      summary = "monitor: " + text::first_line_clipped(it->get_ref<const std::string&>(), 80);
  core::GateSubject::Described d;
  d.summary = std::move(summary);
  bool socket_only = false;
  if (args.is_object()) {
    auto ws = args.find("ws");
    socket_only = ws != args.end() && !ws->is_null() && !args.contains("command");
  }
  if (!socket_only) {
    const core::ShellKind kind =
        shell_discovery::bash_available() ? core::ShellKind::Bash : core::ShellKind::PowerShell;
    auto shell = shell_exec::gate_subject(args, "", kind);
    d.shell = std::move(std::get<core::GateSubject::Described>(shell.value).shell);
  }
  return {std::move(d)};
}

std::expected<MonitorArgs, core::ToolError> parse_args(const json& args) {
  MonitorArgs out;
  auto description = tool_args::require_str(args, "description", kTool);
  if (!description) return std::unexpected(std::move(description.error()));
  out.description = std::string(*description);

  auto persistent = args.find("persistent");
  if (persistent == args.end() || !persistent->is_boolean())
    return std::unexpected(bad("`persistent` is required and must be a boolean"));
  if (!persistent->get<bool>()) {
    auto timeout = args.find("timeout_ms");
    if (timeout == args.end() || !timeout->is_number())
      return std::unexpected(
          bad("`timeout_ms` is required for a non-persistent watch and must be an integer from 1000 through 3600000"));
    const double ms = timeout->get<double>();
    if (std::trunc(ms) != ms || ms < static_cast<double>(kMinTimeoutMs) || ms > static_cast<double>(kMaxTimeoutMs))
      return std::unexpected(bad("`timeout_ms` must be an integer from 1000 through 3600000"));
    out.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }

  const json* command = nullptr;
  if (auto it = args.find("command"); it != args.end() && it->is_string()) command = &*it;
  const json* ws = nullptr;
  if (auto it = args.find("ws"); it != args.end() && !it->is_null()) ws = &*it;
  if (command && ws) return std::unexpected(bad("pass exactly one of `command` and `ws`, not both"));
  if (command) {
    const std::string& text = command->get_ref<const std::string&>();
    if (utf8::trim_white_space(text).empty()) return std::unexpected(bad("`command` is empty"));
    out.source = text;
    return out;
  }
  if (!ws)
    return std::unexpected(bad(
        "pass `command` (a script whose stdout lines are events) or `ws` (a WebSocket whose text frames are events)"));

  const json* url_text = nullptr;
  if (ws->is_object())
    if (auto it = ws->find("url"); it != ws->end() && it->is_string()) url_text = &*it;
  if (!url_text) return std::unexpected(bad("`ws.url` is required"));
  const std::string& text = url_text->get_ref<const std::string&>();
  auto url = net::Url::parse(text);
  // The reader takes only the schemes this application speaks; any other, well-formed, is named as such.
  if (!url && url.error().message == "unsupported URL scheme")
    return std::unexpected(bad(fmt::format("`ws.url` must be ws:// or wss://, got `{}`", scheme_of(text))));
  if (!url) return std::unexpected(bad("`ws.url` is not a valid URL: " + url.error().message));
  if (url->scheme() != "ws" && url->scheme() != "wss")
    return std::unexpected(bad(fmt::format("`ws.url` must be ws:// or wss://, got `{}`", url->scheme())));
  WsSource source{std::move(*url), {}};
  if (auto it = ws->find("protocols"); it != ws->end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(bad("`ws.protocols` must be an array of strings"));
    for (const auto& p : *it)
      if (p.is_string()) source.protocols.push_back(p.get<std::string>());
  }
  out.source = std::move(source);
  return out;
}

std::optional<CaptureFile> create_capture_file(const std::optional<std::filesystem::path>& staging) {
  if (!staging) return std::nullopt;
  auto file = events::offload::create_staging_file(*staging);
  if (!file) {
    log::warn(kLog, "could not create a monitor capture file",
              {{"message", "could not create a monitor capture file: " + file.error().message()}});
    return std::nullopt;
  }
  std::filesystem::path path = file->path();
  return CaptureFile{std::move(path), Fd(file->release())};
}

std::string start_reply(std::string_view id, std::string_view description,
                        std::optional<std::chrono::milliseconds> timeout,
                        const std::optional<std::filesystem::path>& capture_path) {
  const std::string mode = timeout ? fmt::format("auto-stops after {}s", timeout->count() / 1000)
                                   : std::string("persistent \xE2\x80\x94 runs until you stop it or the session ends");
  const std::string transcript = capture_path ? "Full transcript: " + capture_path->string()
                                              : std::string("No transcript file (no offload store wired).");
  return fmt::format(
      "Started monitor `{0}` ({1}; {2}). Event batches will arrive as self-prompts. {3} Stop with "
      "TaskStop(task_id=\"{0}\").",
      id, description, mode, transcript);
}

}  // namespace monitor

Monitor::Monitor(CompactString session, std::shared_ptr<MonitorRegistry> registry, EgressPolicy egress,
                 MonitorOptions options)
    : schema_(monitor::input_schema()),
      shared_(std::make_shared<const Shared>(
          Shared{std::move(session), std::move(registry), std::move(egress), std::move(options)})) {}

std::string_view Monitor::description() const { return catalogue::description("Monitor"); }

asio::awaitable<core::ToolResult> Monitor::call(nlohmann::json args, const core::ToolContext& ctx,
                                                async::CancellationToken cancel) const {
  return monitor::run(shared_, std::move(args), ctx, std::move(cancel));
}

}  // namespace corvane::tools
