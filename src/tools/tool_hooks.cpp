#include "tools/tool_hooks.h"

#include <utility>

namespace corvane::tools {

namespace {

core::PreToolUseOutcome to_core(hooks::PreToolUseOutcome outcome) {
  if (auto* go = std::get_if<hooks::PreToolUseOutcome::Proceed>(&outcome.value))
    return core::PreToolUseOutcome{core::PreToolUseOutcome::Proceed{std::move(go->args), std::move(go->note)}};
  auto& block = std::get<hooks::PreToolUseOutcome::Block>(outcome.value);
  return core::PreToolUseOutcome{core::PreToolUseOutcome::Block{std::move(block.args), std::move(block.reason)}};
}

}  // namespace

std::optional<core::PreToolUseOutcome> ChainToolHooks::settled_pre_tool_use(
    const async::CancellationToken& cancel) const {
  if (!chain_->empty()) return std::nullopt;
  return to_core(hooks::HookChain::outcome_without_hooks(cancel));
}

asio::awaitable<core::PreToolUseOutcome> ChainToolHooks::pre_tool_use(std::string_view tool,
                                                                      const nlohmann::json& args,
                                                                      const core::ToolContext& ctx,
                                                                      async::CancellationToken cancel) const {
  if (chain_->empty()) co_return to_core(hooks::HookChain::outcome_without_hooks(cancel));
  auto op = chain_->pre_tool_use(hooks::HookInput{tool, args, ctx}, std::move(cancel));
  hooks::PreToolUseOutcome outcome = co_await std::move(op);
  co_return to_core(std::move(outcome));
}

asio::awaitable<std::optional<std::string>> ChainToolHooks::post_tool_use(std::string_view tool,
                                                                          const nlohmann::json& args,
                                                                          const core::ToolContext& ctx,
                                                                          const core::ToolOutput& output,
                                                                          async::CancellationToken cancel) const {
  // The chain's own awaitable, handed back without a frame of ours.
  return chain_->post_tool_use(hooks::HookInput{tool, args, ctx}, output, std::move(cancel));
}

asio::awaitable<std::optional<std::string>> ChainToolHooks::post_tool_use_failure(
    std::string_view tool, const nlohmann::json& args, const core::ToolContext& ctx, const core::ToolError& failure,
    async::CancellationToken cancel) const {
  return chain_->post_tool_use_failure(hooks::HookInput{tool, args, ctx}, failure, std::move(cancel));
}

std::shared_ptr<const core::ToolHooks> make_tool_hooks(std::vector<std::shared_ptr<hooks::ToolUseHook>> list,
                                                       std::shared_ptr<Clock> clock) {
  auto chain = std::make_shared<const hooks::HookChain>(std::move(list), std::move(clock));
  return std::make_shared<const ChainToolHooks>(std::move(chain));
}

}  // namespace corvane::tools
