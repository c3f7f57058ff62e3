#pragma once
// The dispatch of one admitted tool call: the tool runs under the run's cancel token and the operator's
// interrupt, and what comes back becomes the call's records in the log (its result, inline or offloaded,
// then the file it changed, the to-do list, the design node it revealed, the notes for the model) and a
// ToolFlow: go on, or end the turn for questions, an escalation, a cancellation or a stop.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancellation.h"
#include "core/run_error.h"
#include "core/tool_context.h"
#include "core/tool_flow.h"

namespace corvane::core {

struct Session;
class TurnSteps;

// How long a tool that ignores its cancellation is waited for, beyond its own time-out.
inline constexpr std::chrono::seconds kCancelGrace{30};
inline constexpr std::string_view kToolDidNotStop = "The tool did not stop when told to; its outcome is unknown.";
inline constexpr std::string_view kStoppedBeforeCompletion = "Stopped by the operator before completion.";
inline constexpr std::string_view kNoQuestions =
    "AskUserQuestion was called with no questions; provide at least one question.";

namespace run {

// Runs `name` with `args` for the call recorded at `caused_by` and records its outcome. Once the
// interrupt or the cancel token has fired, the tool is waited for until max(its start + its own
// time-out, the cancellation) + kCancelGrace; a tool still running then is left to finish on its own
// (its result discarded) and the call is recorded as one whose outcome is unknown. Fails only when an
// append or the offload store fails. `session` and `steps` (which files escalations) must outlive it.
asio::awaitable<std::expected<ToolFlow, RunError>> dispatch_tool_call(Session* session, TurnSteps* steps,
                                                                      std::string name, nlohmann::json args,
                                                                      ToolContext ctx, async::CancellationToken cancel,
                                                                      std::int64_t caused_by,
                                                                      std::optional<async::CancellationToken> interrupt);

}  // namespace run

}  // namespace corvane::core
