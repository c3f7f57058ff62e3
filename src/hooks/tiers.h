#pragma once
// The tiered tool-use hooks: policy objects a session runs before every tool call (PreToolUse) and after
// it (PostToolUse with its output, PostToolUseFailure with its failure). A hook may veto a call, replace
// its arguments or attach a note that travels with it.
//
// Tiers decide what a hook's trouble means. A Guard fails closed: its failure or time-out blocks the
// call, and only a Guard may rewrite arguments. Every other hook is an observer: its failures and
// time-outs are logged (target "corvane_hooks::tiers") and swallowed. After the call nothing blocks.
//
//   HookChain chain({lint_guard, audit_observer});
//   auto pre = co_await chain.pre_tool_use({name, args, ctx}, cancel);
//   auto note = co_await chain.post_tool_use({name, args, ctx}, output, cancel);
//
// Hooks of a chain run one after another in list order, each under its own time-out. The chain keeps
// its running state inside each invocation, so one chain serves any number of concurrent calls. None of
// its operations fails, whatever a hook does (a hook that throws counts as a failure with the
// exception's text).
//
// The call's context, output and failure belong to the agent core; hooks see them only by reference.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/cancellation.h"
#include "base/clock.h"

namespace corvane::core {
struct ToolContext;
struct ToolOutput;
class ToolError;
}  // namespace corvane::core

namespace corvane::hooks {

// Only Guard is special; every other tier is an observer.
enum class HookTier : std::uint8_t { Guard, Observer };

enum class HookPoint : std::uint8_t { PreToolUse, PostToolUse, PostToolUseFailure };

// "PreToolUse", "PostToolUse", "PostToolUseFailure".
std::string_view point_name(HookPoint point);

// What every hook operation receives, borrowed for the operation. At PreToolUse `args` are the
// arguments as earlier Guards rewrote them, otherwise the model's.
struct HookInput {
  std::string_view tool;
  const nlohmann::json& args;
  const core::ToolContext& ctx;
};

// One hook's verdict before a call.
struct PreToolUseDecision {
  struct Continue {
    std::shared_ptr<const nlohmann::json> args;  // replacement arguments; null: none
    std::optional<std::string> note;
  };
  struct Block {
    std::string reason;
  };
  std::variant<Continue, Block> value;
};

// The chain's verdict before a call.
struct PreToolUseOutcome {
  struct Proceed {
    std::shared_ptr<const nlohmann::json> args;  // the last Guard rewrite; null when no Guard rewrote
    std::optional<std::string> note;             // the kept notes joined by "\n\n"; none when none was kept
  };
  struct Block {
    std::shared_ptr<const nlohmann::json> args;  // the rewrite made before the block, if any
    std::string reason;
  };
  std::variant<Proceed, Block> value;
};

// One hook. Its operations may be called from any worker thread, concurrently for different calls; the
// awaitables they return may be resumed on any thread. `cancel` is the call's token: set when the call
// is abandoned. A hook may watch it. On its time-out an operation's waits are cancelled and the chain
// goes on once the operation has returned: a hook's waits must honour cancellation (the async kit's do),
// or its time-out cannot cut it short.
class ToolUseHook {
 public:
  virtual ~ToolUseHook() = default;

  // Names the hook in log records and block reasons.
  virtual std::string name() const = 0;
  virtual HookTier tier() const = 0;
  // Bounds every invocation of this hook.
  virtual std::chrono::nanoseconds timeout() const = 0;

  // An error is the failure's text.
  virtual asio::awaitable<std::expected<PreToolUseDecision, std::string>> pre_tool_use(
      HookInput input, async::CancellationToken cancel) = 0;
  // The note to attach after a call that produced `output`, if any.
  virtual asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use(
      HookInput input, const core::ToolOutput& output, async::CancellationToken cancel) = 0;
  // The same after a failed call.
  virtual asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use_failure(
      HookInput input, const core::ToolError& failure, async::CancellationToken cancel) = 0;
};

class HookChain {
 public:
  // The hooks in execution order, fixed for the chain's life. `clock` times the hooks' time-outs.
  explicit HookChain(std::vector<std::shared_ptr<ToolUseHook>> hooks, std::shared_ptr<Clock> clock = Clock::system());

  bool empty() const { return hooks_.empty(); }
  // What pre_tool_use answers without running a hook: Proceed, or the cancellation Block when `cancel`
  // is set. Lets a caller skip an empty chain's frame.
  static PreToolUseOutcome outcome_without_hooks(const async::CancellationToken& cancel);

  // Runs the hooks before a call: Proceed with the last Guard rewrite and the notes, or Block with the
  // first hook's reason (a Guard that failed or timed out, a hook's own block, an observer that rewrote,
  // or the token set before a hook or at the end: "tool call cancelled before the pre-tool-use chain
  // completed").
  asio::awaitable<PreToolUseOutcome> pre_tool_use(HookInput input, async::CancellationToken cancel) const;
  // Runs the hooks after a call, stopping before the next hook once `cancel` is set: the notes gathered.
  // The referenced output must stay alive until the result has been awaited.
  asio::awaitable<std::optional<std::string>> post_tool_use(HookInput input, const core::ToolOutput& output,
                                                            async::CancellationToken cancel) const;
  asio::awaitable<std::optional<std::string>> post_tool_use_failure(HookInput input, const core::ToolError& failure,
                                                                    async::CancellationToken cancel) const;

 private:
  std::vector<std::shared_ptr<ToolUseHook>> hooks_;
  std::shared_ptr<Clock> clock_;
};

namespace tiers {
// A duration in the shortest of s, ms, µs, ns whose integer part is not 0, with up to nine fraction
// digits and no trailing zeros: "5s", "1.5s", "250ms", "1µs"; "0ns" for zero.
std::string duration_text(std::chrono::nanoseconds d);
// Whole milliseconds of a duration, as log records carry it.
std::uint64_t timeout_ms(std::chrono::nanoseconds d);
}  // namespace tiers

}  // namespace corvane::hooks
