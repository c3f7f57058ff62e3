#pragma once
// What the session loop hands work to and hears back: how a driven turn ended (TurnFlow), how a step
// between turns ended (LoopStep), the parameters every turn carries (TurnParams), and TurnSteps, the one
// seam behind which the loop's heavier steps live: driving a turn, the compaction boundary, model-binding
// changes, the ruling intake and the run end. The loop decides when each runs and what its answer means;
// the steps decide how.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/cancellation.h"
#include "base/uuid.h"
#include "core/binding_change.h"
#include "core/run_error.h"
#include "core/session_exit.h"
#include "core/tool_definition.h"
#include "core/tool_flow.h"
#include "events/human_escalation.h"
#include "events/outcomes.h"
#include "router/chat_request.h"
#include "settings/document/model_binding.h"

namespace corvane::core {

struct IngressInput;
class SessionIngress;
struct Session;

// How a driven turn ended. Declaration order is the variants' order.
struct TurnFlow {
  struct Completed {
    std::optional<std::string> answer;  // the final answer; none when the turn gave none
  };
  // The run ended inside the turn.
  struct Ended {
    SessionExit exit;
  };
  struct Failed {
    std::string reason;
  };
  // A call's escalation ended the turn.
  struct Escalated {
    std::string summary;
  };
  // A call posed questions to the user; the session waits for the answer.
  struct Asked {
    std::string summary;
  };
  // The operator stopped the turn.
  struct Stopped {};
  std::variant<Completed, Ended, Failed, Escalated, Asked, Stopped> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
};

// What a step between turns reports.
struct LoopStep {
  struct Continue {};
  // Continue, and wait for the next input without settling binding work first.
  struct Idle {};
  struct Exit {
    SessionExit exit;
  };
  std::variant<Continue, Idle, Exit> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
};

// What every turn and step of one run is given.
struct TurnParams {
  Uuid run_id;
  async::CancellationToken cancel;  // the run's cancel token: when it fires the run ends as cancelled
  SessionIngress* ingress = nullptr;  // none: nothing is collected mid-turn
  std::shared_ptr<const std::vector<ToolDefinition>> tools;
};

// The steps the loop awaits. Every operation runs on the session's task with the session to itself;
// `session` (and `params.ingress`) must outlive it. Each fails only with a RunError, which ends the run.
class TurnSteps {
 public:
  virtual ~TurnSteps() = default;

  // Drives one turn that has been opened (or continues a parked one). `interrupt` is the turn's own
  // token (none: the operator cannot stop it).
  virtual asio::awaitable<std::expected<TurnFlow, RunError>> drive_turn(
      Session* session, TurnParams params, std::optional<async::CancellationToken> interrupt) = 0;

  // Activates the session's pending model change, compaction first; called only when one is pending and
  // the session is not parked on a question. Idle: the operator stopped the compaction.
  virtual asio::awaitable<std::expected<LoopStep, RunError>> settle_pending_change(Session* session,
                                                                                 TurnParams params) = 0;

  // Carries out the session's pending wake-binding directive, if any.
  virtual asio::awaitable<std::expected<LoopStep, RunError>> apply_binding_override(Session* session,
                                                                                  TurnParams params) = 0;

  // One activation of a requested model change (`target` none: the role's binding) leaving `state`.
  virtual asio::awaitable<std::expected<BindingChangeOutcome, RunError>> activate_binding_change(
      Session* session, TurnParams params, std::optional<settings::ModelBinding> target,
      std::optional<settings::ModelBinding> state) = 0;

  // The operator's compaction request: a compaction turn under `outgoing`. Idle: the operator stopped it.
  virtual asio::awaitable<std::expected<LoopStep, RunError>> compact_for_binding_change(
      Session* session, TurnParams params, std::optional<settings::ModelBinding> outgoing) = 0;

  // Commits a compaction boundary with `handoff` as the self-handoff.
  virtual asio::awaitable<std::expected<void, RunError>> compact(Session* session, std::string handoff) = 0;

  // The ruling intake for one Ruling input (its reply sender included).
  virtual asio::awaitable<std::expected<LoopStep, RunError>> apply_ruling(Session* session, TurnParams params,
                                                                        IngressInput ruling) = 0;

  // Ends the run: rules every escalation still open, appends `run.finished` with `outcome`, and returns
  // the matching exit.
  virtual asio::awaitable<std::expected<SessionExit, RunError>> end_run(Session* session, Uuid run_id,
                                                                       events::RunOutcome outcome) = 0;

  // The turn driver's steps.
  // Takes the model's calls, in order, through the gate and the dispatch. None when every call continued;
  // else the flow that ends the turn (escalated, asked, cancelled, stopped).
  virtual asio::awaitable<std::expected<std::optional<TurnFlow>, RunError>> run_tool_round(
      Session* session, TurnParams params, std::vector<router::ToolCall> calls,
      std::optional<async::CancellationToken> interrupt) = 0;
  // Switches the session to `target` (none: the role's binding) with its `context_window` without a
  // compaction: records the change, sets the binding, reports the usage.
  virtual asio::awaitable<std::expected<void, RunError>> record_model_binding_change(
      Session* session, std::optional<settings::ModelBinding> target, std::uint32_t context_window) = 0;
  // Reports the usage a boundary held back.
  virtual asio::awaitable<std::expected<void, RunError>> report_deferred_usage(Session* session) = 0;
  // Files `escalation` for the held call recorded at `caused_by`. In a turn with an interrupt token it
  // records the call's result and answers Continue; without one it answers Escalated.
  virtual asio::awaitable<std::expected<ToolFlow, RunError>> file_escalation(
      Session* session, events::HumanEscalation escalation, std::int64_t caused_by,
      std::optional<async::CancellationToken> interrupt, std::optional<events::ApprovalFloor> floor) = 0;
  // Snapshots the workspace after a round whose calls may have changed it. Never fails the turn; a
  // session without a snapshot hook does nothing.
  virtual asio::awaitable<void> snapshot_workspace(Session* session);
};

}  // namespace corvane::core
