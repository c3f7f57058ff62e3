#pragma once
// Tool: the interface of every tool object. A tool is made once per session's tool set (its input
// schema built then and held), shared by reference count, and serves any number of concurrent calls.
//
//   class CheckTime final : public Tool {
//     std::string_view name() const override { return "CheckTime"; }
//     ...
//     asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
//                                            async::CancellationToken cancel) const override;
//   };
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/async/cancellation.h"
#include "core/gate_subject.h"
#include "core/tool_context.h"
#include "core/tool_set.h"

namespace corvane::tools {

class Tool {
 public:
  virtual ~Tool() = default;

  // A fixed text: the key the registry files the tool under.
  virtual std::string_view name() const = 0;
  // The text the model reads.
  virtual std::string_view description() const = 0;
  // The schema value held by the object (its objects' keys sorted).
  virtual const nlohmann::json& input_schema() const = 0;
  // What a call with `args` touches; pure.
  virtual core::GateSubject gate_subject(const nlohmann::json& args) const = 0;
  // The call's work, run when the result is awaited (nothing before). `ctx` and the tool must outlive
  // the await; a tool that keeps working past it (a background job) copies what it needs. Ends with
  // ToolError::Cancelled soon after `cancel` fires.
  virtual asio::awaitable<core::ToolResult> call(nlohmann::json args, const core::ToolContext& ctx,
                                                 async::CancellationToken cancel) const = 0;
  // The time-out a call with `args` sets itself, when it has one.
  virtual std::optional<std::chrono::milliseconds> own_timeout(const nlohmann::json& args) const {
    (void)args;
    return std::nullopt;
  }
};

}  // namespace corvane::tools
