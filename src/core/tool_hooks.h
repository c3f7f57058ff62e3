#pragma once
// ToolHooks: the hook chain a session runs around every tool call, as the turn loop sees it. Before the
// call, the chain may veto it, replace its arguments or attach a note; after it, it may attach a note
// to the result or to the failure. No operation fails: every failure inside the chain has already
// become a block or a logged record.
//
//   auto pre = hooks->settled_pre_tool_use(cancel);          // an empty chain answers without a task
//   if (!pre) pre = co_await hooks->pre_tool_use(name, args, ctx, cancel);
//   if (auto* block = std::get_if<PreToolUseOutcome::Block>(&pre->value)) ...  // refuse, do not run
//   ...
//   if (hooks->runs_post_hooks()) note = co_await hooks->post_tool_use(name, args, ctx, output, cancel);
//
// The references handed to an operation must stay alive until its result has been awaited.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/cancellation.h"

namespace corvane::core {

struct ToolContext;
struct ToolOutput;
class ToolError;

// The chain's verdict on one call. The replacement arguments stand in for the model's from then on.
struct PreToolUseOutcome {
  struct Proceed {
    std::shared_ptr<const nlohmann::json> args;  // null: no rewrite
    std::optional<std::string> note;             // the hooks' notes, joined
  };
  struct Block {
    std::shared_ptr<const nlohmann::json> args;  // the rewrite made before the block, if any
    std::string reason;
  };
  std::variant<Proceed, Block> value;
};

class ToolHooks {
 public:
  virtual ~ToolHooks() = default;

  // The verdict pre_tool_use would give when it is known without running a hook (no hook to run);
  // nullopt when the hooks must run. Saves the task an empty chain would cost on every call.
  virtual std::optional<PreToolUseOutcome> settled_pre_tool_use(const async::CancellationToken& cancel) const = 0;
  // False when the post operations run no hook: they would answer no note.
  virtual bool runs_post_hooks() const = 0;

  virtual asio::awaitable<PreToolUseOutcome> pre_tool_use(std::string_view tool, const nlohmann::json& args,
                                                          const ToolContext& ctx,
                                                          async::CancellationToken cancel) const = 0;
  // After a call that produced `output`: the note to attach, if any.
  virtual asio::awaitable<std::optional<std::string>> post_tool_use(std::string_view tool, const nlohmann::json& args,
                                                                   const ToolContext& ctx, const ToolOutput& output,
                                                                   async::CancellationToken cancel) const = 0;
  // After a call that failed with `failure` (or that the gate refused): the note to attach, if any.
  virtual asio::awaitable<std::optional<std::string>> post_tool_use_failure(std::string_view tool,
                                                                           const nlohmann::json& args,
                                                                           const ToolContext& ctx,
                                                                           const ToolError& failure,
                                                                           async::CancellationToken cancel) const = 0;
};

}  // namespace corvane::core
