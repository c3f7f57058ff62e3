#pragma once
// The per-call context a tool reads: who calls, where it works, where large output may be staged, where
// live output goes, and what the session knows of the call (its MCP tool, the context window's use).
// The call's cancellation token travels beside it, not in it.
//
// A context is a plain value: a copy is independent of the call and may outlive it (a background job
// keeps one). Shared services are held by shared reference, so copies share them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/path_rules.h"

namespace corvane::core {

class CrossLogAccess;
class WebSearchCapability;

// An MCP tool as the session's tool set describes it (present only for `mcp__` names).
struct McpToolDescription {
  std::string name;    // "mcp__<server>__<tool>"
  std::string server;
  std::string tool;    // the tool's name on its server
  std::optional<std::string> description;
  // The tool's definition as its server listed it (its "inputSchema" among the fields); may be null.
  std::shared_ptr<const nlohmann::json> definition;
};

// The claims table as the file tools see it: who holds a file for editing.
class FileClaimView {
 public:
  virtual ~FileClaimView() = default;
  // The handle of the agent that holds `relative_path` (below the workspace root, "/"-separated) for
  // editing, when that agent is not `own_handle`; none otherwise.
  virtual std::optional<std::string> holder(std::string_view relative_path, std::string_view own_handle) const = 0;
};

// Shows a piece of a running call's output in the live view of that call. Never fails.
using OutputHook = std::function<void(std::string_view)>;

struct ToolContext {
  std::string actor_id;      // the calling session's actor id ("<handle>-<uuid>")
  std::string agent_handle;  // the calling agent's short handle
  std::filesystem::path working_directory;  // commands start here; relative tool paths are based here
  // When present, every path a tool writes must resolve inside it.
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> project_worktree;
  // Where spill files of large output are written; absent when no offload store is wired.
  std::optional<std::filesystem::path> offload_staging;
  // The scope folder of the session's own offload store (events/offload.h); absent when it has none.
  std::optional<std::filesystem::path> offload_scope;
  // Other sessions' logs and stores within the caller's scope; absent when the session has no such access.
  std::shared_ptr<const CrossLogAccess> cross_log;
  std::shared_ptr<const OutputHook> output_hook;
  std::optional<McpToolDescription> mcp_tool;
  std::uint32_t context_tokens_used = 0;
  std::uint32_t context_window = 0;  // 0: not known yet
  // The operator's path rules, for tools that list or search many paths; absent when none are wired.
  std::shared_ptr<const PathRuleLookup> path_rules;
  // Absent where no claims table is wired (then no read names a claim holder).
  std::shared_ptr<const FileClaimView> claims;
  // The session's web search; absent when the session was assembled without one (WebSearch refuses).
  std::shared_ptr<const WebSearchCapability> web_search;

  // Hands `text` to the output hook; discarded when there is none.
  void show_output(std::string_view text) const {
    if (output_hook && *output_hook) (*output_hook)(text);
  }
};

}  // namespace corvane::core
