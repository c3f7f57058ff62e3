#pragma once
// The turn driver: one turn of a session as rounds of projection, one streamed model call and a tool
// round, until the model answers without tools. Around that it owns the decisions that keep a long-running
// agent alive and bounded: cancellation and operator stops, the context figures the interface shows,
// inputs that arrive mid-turn, the model change at a round boundary, the compaction notice and countdown,
// retries of failed or silent calls and the liveness backstop. The tool round, the compaction boundary
// and the binding records are TurnSteps.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancellation.h"
#include "core/run_error.h"
#include "core/turn_steps.h"

namespace corvane::core {

struct Session;

// Rounds the model gets to deliver its handoff once the compaction notice is in force.
inline constexpr std::uint32_t kHandoffCountdown = 8;
// Retries of transient failures and liveness time-outs (one counter), and of context overflows.
inline constexpr std::uint32_t kTransientRetries = 3;
inline constexpr std::uint32_t kOverflowRetries = 3;

// Recorded once per boundary cycle as a prompt; 1,654 bytes.
inline constexpr std::string_view kCompactionNotice =
    "Your context is due for compaction. Everything above will leave your active frame: the immutable event log "
    "keeps it, but you will not see it after the boundary unless you search for it by inspecting your log. Write a "
    "self-handoff, then deliver it by calling the Compact tool with its `handoff` argument.\n\nThe handoff is free "
    "prose for your future self lacking your current context. Write it assuming it will be the only thing you see "
    "once your context is cleared \xE2\x80\x94 enough to continue the work smoothly, concise enough to not bloat the "
    "fresh window. Understand that this is the where the majority of your information will come from after "
    "compaction. Err on the side of including something if it could be important. If an operator or peer request "
    "in this window is not yet answered, carry it into the handoff so your future self answers it. Cover, in "
    "whatever shape fits the work:\n\n- The mission \xE2\x80\x94 the overall goal you are pursuing \xE2\x80\x94 and "
    "the current slice of it, with the bar that slice must clear to be done.\n- State: decisions already made, "
    "things you learned and cannot forget. Cite files as path:line, quote exact errors verbatim.\n- Constraints, "
    "accepted risks, and invariants now in force.\n- Open loops: started-but-unfinished work, what you are blocked "
    "on, requests not yet answered.\n- Closed paths: approaches already tried that failed, each with its specific "
    "reason, so you do not retry them.\n- The immediate next actions, as a list at the end.\n\nReconcile honestly: "
    "close every loop you finished this stretch and record every new constraint or dead end you hit. Once the "
    "handoff is delivered, the boundary commits before your next inference.\n";

// The handoff of a boundary whose countdown ran out; 321 bytes.
inline constexpr std::string_view kNoHandoffText =
    "No handoff was written before this boundary: the compaction budget ran out with no handoff delivered via the "
    "Compact tool, so the working context you had is gone. Reconstruct where you left off from the event log "
    "\xE2\x80\x94 use `InspectLog` to read back over the recent turns, tool calls, and results \xE2\x80\x94 then "
    "continue the work.";

inline constexpr std::string_view kWindowUnresolved =
    "the target model's context window could not be resolved; the current binding remains active";
inline constexpr std::string_view kChangeReplaced = "model change was replaced by a newer change before activation";
inline constexpr std::string_view kProjectionPanicked = "the per-turn projection blocking task panicked";

namespace run {

// "wall-clock liveness backstop fired: no model event within <window> (3 retries exhausted)", the window
// in its largest whole unit ("90s", "1.5s", "250ms").
std::string backstop_text(std::chrono::nanoseconds window);

// Drives one prepared turn to its end. `session`, `params.ingress` and `steps` must outlive the drive.
// Fails only with a RunError (an append, the projection, or a step's own failure).
asio::awaitable<std::expected<TurnFlow, RunError>> drive_turn(Session* session, TurnParams params,
                                                              std::optional<async::CancellationToken> interrupt,
                                                              TurnSteps* steps);

}  // namespace run

}  // namespace corvane::core
