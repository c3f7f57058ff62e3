#pragma once
// The tool round: the calls of one model reply, one after another, each through the gate (operator stop,
// tool present, the pre-use hooks, the call's row, the hooks' note and block, read before write, the
// permission gate with the review's block count) and, when admitted, the dispatch. A refused call is
// not an error: it gets a failed result with a short code that the model reads in its next call.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async/cancellation.h"
#include "base/uuid.h"
#include "core/run_error.h"
#include "core/tool_flow.h"
#include "core/turn_steps.h"
#include "router/chat_request.h"

namespace corvane::core {

struct Session;

// The texts of refused calls.
inline constexpr std::string_view kBlockedByHook = "Blocked by hook: ";
inline constexpr std::string_view kPermissionDenied = "Permission denied: ";

namespace run {

// "Read the file before writing it: <path> has not been read this session."
std::string read_before_write_text(std::string_view path);
// "Deferred: `<holder>` is currently editing `<path>`. Your interest is recorded — ..."
std::string deferral_text(std::string_view holder, std::string_view path);

// One call through the gate and, when admitted, the dispatch. A refusal answers Continue. `session` and
// `steps` must outlive the await; `steps` files escalations.
asio::awaitable<std::expected<ToolFlow, RunError>> gate_tool_call(Session* session, router::ToolCall call,
                                                                  async::CancellationToken cancel,
                                                                  std::optional<async::CancellationToken> interrupt,
                                                                  TurnSteps* steps);

// The calls of one reply in order. None when every call continued; else the flow that ends the turn
// (the calls not yet taken leave no record). `steps` files escalations and ends a cancelled run.
asio::awaitable<std::expected<std::optional<TurnFlow>, RunError>> run_tool_round(
    Session* session, std::vector<router::ToolCall> calls, Uuid run_id, async::CancellationToken cancel,
    std::optional<async::CancellationToken> interrupt, TurnSteps* steps);

}  // namespace run

}  // namespace corvane::core
