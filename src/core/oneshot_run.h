#pragma once
// A one-shot background run: a model driven through turns with a chosen set of tools under the
// permission gate, with no log, nobody to ask and nobody to approve, until it calls its submit tool and
// the tool accepts. The memory consolidators do their model work this way.
//
//   OneShotContext ctx{tools, {"Read", "SubmitPreDrafts"}, base_ctx, gate, lease};
//   auto run = oneshot::run(input, port, system_prompt, &ctx, "SubmitPreDrafts", cancel);
//   std::expected<nlohmann::json, OneShotError> submitted = co_await std::move(run);
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.h"
#include "core/oneshot.h"
#include "core/tool_context.h"

namespace corvane::core {

class ApprovalGate;
class ModelPort;
class ToolSet;

// Tells the run whether its caller still holds what the run works on.
class LeaseGuard {
 public:
  virtual ~LeaseGuard() = default;
  // None while the lease holds; else why it was lost.
  virtual asio::awaitable<std::optional<std::string>> lost() = 0;
};

struct OneShotContext {
  std::shared_ptr<const ToolSet> tools;
  std::vector<std::string> tool_names;  // the tools the run offers the model
  ToolContext call_context;             // every call's context, copied
  std::shared_ptr<const ApprovalGate> gate;  // none: every call runs
  std::shared_ptr<LeaseGuard> lease;         // none: nothing to lose
};

namespace oneshot {

// Runs the conversation of `system_prompt` and `input` until `submit_tool` accepts a call; returns that
// call's arguments. Nothing is retried but turns that declare tool calls and stream none; `cancel` ends
// the run with Cancelled (it is raced against every stream item and handed to every tool). `ctx` must
// outlive the run.
asio::awaitable<std::expected<nlohmann::json, OneShotError>> run(std::string input, std::shared_ptr<ModelPort> port,
                                                                 std::string system_prompt, const OneShotContext* ctx,
                                                                 std::string submit_tool,
                                                                 async::CancellationToken cancel);

}  // namespace oneshot

}  // namespace corvane::core
