#pragma once
// Monitor: an agent starts a background watch of a command's standard-output lines or of a WebSocket's
// messages, and is woken by batches of events as self-prompts; it never polls. The call checks its
// arguments, starts the source (a contained bash, or PowerShell where there is no bash; or a guarded
// WebSocket connection), registers the watch as "mon_<n>" in the process's MonitorRegistry, hands it to a
// detached watch loop (monitor_watch.h) and replies at once. Stop it with TaskStop; it also ends with its
// source, its time-out, a flood or its session.
//
// A call that fails leaves nothing behind: no registry entry, no capture file, no open connection.
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/compact_string.h"
#include "base/fd.h"
#include "net/url.h"
#include "tools/egress.h"
#include "tools/monitor_registry.h"
#include "tools/tool.h"

namespace corvane::tools {

namespace monitor {

// How long a WebSocket may take from the start of its connection to a completed handshake.
inline constexpr std::chrono::seconds kConnectDeadline{15};
inline constexpr std::int64_t kMinTimeoutMs = 1000;
inline constexpr std::int64_t kMaxTimeoutMs = 3600000;

nlohmann::json input_schema();
// "monitor: <first line of description, clipped at 80 characters>" (or "monitor: a background source"),
// with the command as a shell part (PowerShell where no bash is available) unless the call opens a
// WebSocket and has no `command` key at all.
core::GateSubject gate_subject(const nlohmann::json& args);

struct WsSource {
  net::Url url;
  std::vector<std::string> protocols;  // the string elements, in order
};

struct MonitorArgs {
  std::string description;
  std::optional<std::chrono::milliseconds> timeout;  // none: persistent
  std::variant<std::string, WsSource> source;        // the command as given (untrimmed), or the socket
};

// The checked arguments, or ToolError::InvalidArguments for "Monitor" with the first fault's message.
std::expected<MonitorArgs, core::ToolError> parse_args(const nlohmann::json& args);

struct CaptureFile {
  std::filesystem::path path;
  Fd fd;
};
// A new staging file in `staging` (created when missing); none without a staging folder, or when the
// file cannot be made (a warning is logged and the watch goes on without one).
std::optional<CaptureFile> create_capture_file(const std::optional<std::filesystem::path>& staging);

// "Started monitor `<id>` (<description>; <mode>). Event batches will arrive as self-prompts.
// <transcript> Stop with TaskStop(task_id="<id>")."
std::string start_reply(std::string_view id, std::string_view description,
                        std::optional<std::chrono::milliseconds> timeout,
                        const std::optional<std::filesystem::path>& capture_path);

}  // namespace monitor

struct MonitorOptions {
  // How ws host names are looked up; the system's resolver when empty.
  egress::NameLookup lookup;
  // wss: the certificates trusted instead of the system's roots (a test CA).
  std::optional<std::string> ws_ca_pem;
};

class Monitor final : public Tool {
 public:
  // `session`: the handle under which the session's monitors are counted, delivered and swept.
  // `egress`: the tool set's guard for WebSocket destinations.
  Monitor(CompactString session, std::shared_ptr<MonitorRegistry> registry, EgressPolicy egress,
          MonitorOptions options = {});

  std::string_view name() const override { return "Monitor"; }
  std::string_view description() const override;
  const nlohmann::json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const nlohmann::json& args) const override { return monitor::gate_subject(args); }
  // The start reply once the source runs; a failed output for a refused or failed start; the argument
  // errors; ToolError::Cancelled when `cancel` fires while a WebSocket is being connected.
  asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                         async::CancellationToken cancel) const override;

  struct Shared {
    CompactString session;
    std::shared_ptr<MonitorRegistry> registry;
    EgressPolicy egress;
    MonitorOptions options;
  };

 private:
  nlohmann::json schema_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace corvane::tools
