#pragma once
// The session loop: one task per live session that takes one input at a time from the session's ingress,
// opens turns for prompts, hands them to the turn driver, answers each input's sender at most once, and
// decides when the run ends: completed, cancelled, parked to its log (Suspended), or ended by a turn or a
// step. Also the small operations it shares with its steps: the turn opening, the park that stashes
// queued prompts in the log, and the record of a failed turn.
//
//   LoopArgs args{&session, &ingress, &steps, params};
//   auto loop = run::session_loop(std::move(args));
//   std::expected<SessionExit, RunError> end = co_await std::move(loop);
//
// Halting: the stop token parks at the top of every pass (unless the run is cancelled too); the park
// token parks only an idle loop with nothing queued; the cancel token ends the run Cancelled at the next
// wait; the turn interrupt stops only the running turn.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.h"
#include "core/child_report.h"
#include "core/ingress.h"
#include "core/run_error.h"
#include "core/session_exit.h"
#include "core/turn_steps.h"
#include "events/enums.h"
#include "events/prompt_source.h"

namespace corvane::core {

struct Session;

// Sent on a reply whose input cannot run while the session waits for the user's answer.
inline constexpr std::string_view kParkedOnQuestion = "parked awaiting the user's answer to a posed question";
inline constexpr std::string_view kStoppedByOperator = "stopped by the operator";
// A pending model change whose activation the session did not survive.
inline constexpr std::string_view kModelChangeSessionEnded = "the session ended before the model change could activate";
// Logged (WARN, target corvane_core) for a queued prompt the park could not stash.
inline constexpr std::string_view kStashFailed = "could not stash a queued prompt at park; it is lost to the resume";
// Logged (WARN) for a queued answer the park finds no open question for.
inline constexpr std::string_view kAnswerUnmatchedAtPark =
    "a queued answer matches no open question at park and is dropped";
inline constexpr std::string_view kLoopLogTarget = "corvane_core";

struct LoopArgs {
  Session* session = nullptr;
  SessionIngress* ingress = nullptr;
  TurnSteps* steps = nullptr;
  TurnParams params;  // params.ingress is set to `ingress` by the loop
  std::optional<IngressInput> first_input;  // dispatched before the first wait
  // Present for a child session: its first completed turn's answer is re-homed there and the run ends.
  std::optional<ChildOutputSink> child;
};

// What the idle wait ended with: an input, or none (the park token fired when `park_fired`; else the
// ingress ended: closed, or the cancel or stop token fired).
struct IdleWait {
  std::optional<IngressInput> input;
  bool park_fired = false;
};

namespace run {

// Runs the session until its run ends. Every RunError ends it at once: the input in hand is dropped
// unanswered and the queued inputs are drained into the log as a park would (warnings only) before the
// error is returned. The session, ingress and steps must outlive the loop.
asio::awaitable<std::expected<SessionExit, RunError>> session_loop(LoopArgs args);

// The wait for the next input, raced with the park token. Queued input always wins: the ingress is
// polled before the race and again when the park won. The new-message flag becomes a prompt only while
// the session is not parked on a question. Tells the observer the session waits when it has to.
asio::awaitable<IdleWait> idle_wait(Session* session, SessionIngress* ingress, async::CancellationToken cancel,
                                    async::CancellationToken park);

// Opens a turn: pins the turn binding, tells the observer, appends `prompt.received` (a failure ends it
// there) and asks the enricher (trigger TurnStart, the prompt's text) raced against `interrupt`, which
// wins when both are ready: the enrichment is then abandoned and the turn opens anyway.
asio::awaitable<std::expected<void, RunError>> begin_turn(Session* session, std::optional<std::int64_t> sent_at,
                                                           std::string text, std::vector<std::string> client_refs,
                                                           events::PromptSource source,
                                                           std::optional<async::CancellationToken> interrupt);

// Drains `current` and everything the ingress holds (held, mid-turn, pending, channel) into the log:
// first every answer that matches the open question is recorded as its call's result and every design
// write-back applied, then every prompt is stashed as `prompt.received` with its own sent-at time, in
// order; anything else is dropped with a warning. Every reply sender closes unanswered. Never fails.
asio::awaitable<void> park(Session* session, SessionIngress* ingress, std::optional<IngressInput> current);

// Appends `turn.failed` and returns TurnFlow::Failed carrying `reason`.
asio::awaitable<std::expected<TurnFlow, RunError>> record_turn_failed(Session* session, std::string reason,
                                                                      events::TurnFailureKind kind,
                                                                      std::optional<events::PlanProviderKind> plan_provider);

// The debug form of an input's kind in the park's warning: its name, then its fields in braces.
std::string kind_debug(const IngressKind& kind);

}  // namespace run

}  // namespace corvane::core
