// One tool call as the session makes it, beside the same tool awaited directly, in the same run:
//  - awaiting a trivial tool's call directly (the anchor);
//  - ToolSet::call of that tool between the hook chain's pre and post operations, as a session runs
//    them (a chain with no hook answers without a task), with an empty chain (every session's chain
//    today) and with four observers that answer at once.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "tools/registry.h"
#include "tools/tool_hooks.h"

namespace {

using nlohmann::json;
namespace core = corvane::core;
namespace tools = corvane::tools;
namespace hooks = corvane::hooks;

class Trivial final : public tools::Tool {
 public:
  std::string_view name() const override { return "CheckTime"; }
  std::string_view description() const override { return "Tells the time."; }
  const json& input_schema() const override { return schema_; }
  core::GateSubject gate_subject(const json&) const override { return {core::GateSubject::Nothing{}}; }
  asio::awaitable<core::ToolResult> call(json, const core::ToolContext&, corvane::async::CancellationToken) const override {
    co_return core::ToolOutput::inline_text("12:00");
  }

 private:
  json schema_ = tools::schema::empty_object();
};

class Quiet final : public hooks::ToolUseHook {
 public:
  std::string name() const override { return "quiet"; }
  hooks::HookTier tier() const override { return hooks::HookTier::Observer; }
  std::chrono::nanoseconds timeout() const override { return std::chrono::seconds(5); }
  asio::awaitable<std::expected<hooks::PreToolUseDecision, std::string>> pre_tool_use(
      hooks::HookInput, corvane::async::CancellationToken) override {
    co_return hooks::PreToolUseDecision{hooks::PreToolUseDecision::Continue{}};
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use(
      hooks::HookInput, const core::ToolOutput&, corvane::async::CancellationToken) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> post_tool_use_failure(
      hooks::HookInput, const core::ToolError&, corvane::async::CancellationToken) override {
    co_return std::nullopt;
  }
};

// Runs `body` as one coroutine on a fresh io_context to its end.
void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

void BM_tool_awaited_directly(benchmark::State& state) {
  auto tool = std::make_shared<const Trivial>();
  core::ToolContext ctx;
  corvane::async::CancellationToken cancel;
  run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      core::ToolResult r = co_await tool->call(json::object(), ctx, cancel);
      benchmark::DoNotOptimize(r);
    }
  });
  state.SetItemsProcessed(state.iterations());
}

void through_chain(benchmark::State& state, std::vector<std::shared_ptr<hooks::ToolUseHook>> list) {
  auto registry = tools::ToolRegistry();
  registry.register_tool(std::make_shared<const Trivial>());
  registry.set_exposed({"CheckTime"});
  std::shared_ptr<const core::ToolSet> set = std::make_shared<const tools::ToolRegistry>(std::move(registry));
  auto chain = tools::make_tool_hooks(std::move(list));
  core::ToolContext ctx;
  corvane::async::CancellationToken cancel;
  const json args = json::object();
  run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      std::optional<core::PreToolUseOutcome> pre = chain->settled_pre_tool_use(cancel);
      if (!pre) pre = co_await chain->pre_tool_use("CheckTime", args, ctx, cancel);
      benchmark::DoNotOptimize(pre);
      core::ToolResult r = co_await set->call("CheckTime", json::object(), ctx, cancel);
      std::optional<std::string> note;
      if (chain->runs_post_hooks()) note = co_await chain->post_tool_use("CheckTime", args, ctx, *r, cancel);
      benchmark::DoNotOptimize(note);
    }
  });
  state.SetItemsProcessed(state.iterations());
}

void BM_toolset_call_empty_chain(benchmark::State& state) { through_chain(state, {}); }

void BM_toolset_call_four_observers(benchmark::State& state) {
  std::vector<std::shared_ptr<hooks::ToolUseHook>> list;
  for (int i = 0; i < 4; ++i) list.push_back(std::make_shared<Quiet>());
  through_chain(state, std::move(list));
}

}  // namespace

BENCHMARK(BM_tool_awaited_directly);
BENCHMARK(BM_toolset_call_empty_chain);
BENCHMARK(BM_toolset_call_four_observers);
BENCHMARK_MAIN();
