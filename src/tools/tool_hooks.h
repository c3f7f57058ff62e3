#pragma once
// The session's ToolHooks over a HookChain: the chain knows the core's types only by reference, so this
// adapter hands the call through and carries the chain's verdict back in the core's shape. An empty
// chain answers without a task (settled_pre_tool_use, runs_post_hooks).
//
//   std::shared_ptr<const core::ToolHooks> hooks = make_tool_hooks({}, clock);   // what sessions get today
#include <memory>
#include <vector>

#include "base/clock.h"
#include "core/tool_hooks.h"
#include "hooks/tiers.h"

namespace corvane::tools {

class ChainToolHooks final : public core::ToolHooks {
 public:
  explicit ChainToolHooks(std::shared_ptr<const hooks::HookChain> chain) : chain_(std::move(chain)) {}

  std::optional<core::PreToolUseOutcome> settled_pre_tool_use(const async::CancellationToken& cancel) const override;
  bool runs_post_hooks() const override { return !chain_->empty(); }
  asio::awaitable<core::PreToolUseOutcome> pre_tool_use(std::string_view tool, const nlohmann::json& args,
                                                        const core::ToolContext& ctx,
                                                        async::CancellationToken cancel) const override;
  asio::awaitable<std::optional<std::string>> post_tool_use(std::string_view tool, const nlohmann::json& args,
                                                            const core::ToolContext& ctx,
                                                            const core::ToolOutput& output,
                                                            async::CancellationToken cancel) const override;
  asio::awaitable<std::optional<std::string>> post_tool_use_failure(std::string_view tool, const nlohmann::json& args,
                                                                    const core::ToolContext& ctx,
                                                                    const core::ToolError& failure,
                                                                    async::CancellationToken cancel) const override;

  const hooks::HookChain& chain() const { return *chain_; }

 private:
  std::shared_ptr<const hooks::HookChain> chain_;
};

// A session's hooks: a chain of `list` (in execution order) timed on `clock`.
std::shared_ptr<const core::ToolHooks> make_tool_hooks(std::vector<std::shared_ptr<hooks::ToolUseHook>> list,
                                                       std::shared_ptr<Clock> clock = Clock::system());

}  // namespace corvane::tools
