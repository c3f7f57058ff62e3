#include "core/tool_round.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/try.h"
#include "core/approval_gate.h"
#include "core/dispatch.h"
#include "core/run_texts.h"
#include "core/session.h"
#include "core/tool_error.h"
#include "core/tool_hooks.h"
#include "core/tool_results.h"
#include "core/tool_set.h"
#include "core/turn_records.h"
#include "events/event_payload.h"

namespace corvane::core::run {

namespace {

using Flow = std::expected<ToolFlow, RunError>;
using Done = std::expected<void, RunError>;

const ToolFlow kContinue{ToolFlow::Continue{}};

asio::awaitable<std::expected<std::int64_t, RunError>> append_call(Session* session, const std::string& name,
                                                                    const std::string& id, const nlohmann::json& args) {
  auto op = session->append_event(
      events::EventPayload{events::payload::ToolUseAppended{CompactString(name), CompactString(id), args}});
  co_return co_await std::move(op);
}

asio::awaitable<Flow> refuse(Session* session, std::string text, std::string code, std::int64_t seq) {
  auto op = record_failed_result(std::move(text), session, std::move(code), seq);
  CO_TRY(co_await std::move(op));
  co_return kContinue;
}

// Runs the failure hooks on a refusal, records the refusal, then injects the hooks' note after it.
asio::awaitable<Flow> refuse_with_hooks(Session* session, const router::ToolCall* call, const ToolContext* ctx,
                                        ToolError failure, std::string text, std::string code, std::int64_t seq,
                                        async::CancellationToken cancel) {
  auto hooks = post_tool_use_failure_hook(session, call->name, &call->args, ctx, &failure, std::move(cancel));
  std::optional<std::string> note = co_await std::move(hooks);
  auto refused = refuse(session, std::move(text), std::move(code), seq);
  CO_TRY(co_await std::move(refused));
  auto inject = inject_context(session, seq, std::move(note));
  CO_TRY(co_await std::move(inject));
  co_return kContinue;
}

bool side_effect(const GateSubject& subject) {
  return !std::holds_alternative<GateSubject::Nothing>(subject.value) &&
         !std::holds_alternative<GateSubject::ReadPaths>(subject.value);
}

}  // namespace

std::string read_before_write_text(std::string_view path) {
  return "Read the file before writing it: " + std::string(path) + " has not been read this session.";
}

std::string deferral_text(std::string_view holder, std::string_view path) {
  return "Deferred: `" + std::string(holder) + "` is currently editing `" + std::string(path) +
         "`. Your interest is recorded \xE2\x80\x94 you'll be handed the file automatically when it frees (and woken "
         "if you've gone idle). Do other useful work if you have any; if not, it is fine to stop and wait \xE2\x80\x94 "
         "don't invent busywork, the hand-off is guaranteed.";
}

asio::awaitable<Flow> gate_tool_call(Session* session, router::ToolCall call, async::CancellationToken cancel,
                                     std::optional<async::CancellationToken> interrupt, TurnSteps* steps) {
  ToolContext ctx = tool_context(*session);
  const ToolSet* tools = session->tool_set.get();
  if (!tools || !tools->exposes(call.name)) {
    auto row = append_call(session, call.name, call.id, call.args);
    CO_TRY_ASSIGN(std::int64_t seq, co_await std::move(row));
    auto refused = refuse(session, unknown_tool_text(*session, call.name), "tool_not_available", seq);
    co_return co_await std::move(refused);
  }
  ctx.mcp_tool = tools->mcp_tool(call.name);

  std::optional<PreToolUseOutcome> pre;
  if (session->hooks) {
    pre = session->hooks->settled_pre_tool_use(cancel);
    if (!pre) {
      auto op = session->hooks->pre_tool_use(call.name, call.args, ctx, cancel);
      pre = co_await std::move(op);
    }
  }
  std::optional<std::string> note;
  std::optional<std::string> blocked;
  if (pre) {
    if (auto* go = std::get_if<PreToolUseOutcome::Proceed>(&pre->value)) {
      if (go->args) call.args = *go->args;
      note = go->note;
    } else {
      auto& block = std::get<PreToolUseOutcome::Block>(pre->value);
      if (block.args) call.args = *block.args;
      blocked = std::move(block.reason);
    }
  }

  auto row = append_call(session, call.name, call.id, call.args);
  CO_TRY_ASSIGN(std::int64_t seq, co_await std::move(row));
  {
    auto op = inject_context(session, seq, std::move(note));
    CO_TRY(co_await std::move(op));
  }
  if (blocked) {
    auto refused = refuse(session, std::string(kBlockedByHook) + *blocked, "blocked_by_hook", seq);
    co_return co_await std::move(refused);
  }

  const GateSubject subject = tools->gate_subject(call.name, call.args);
  if (const auto* writes = std::get_if<GateSubject::WritePaths>(&subject.value)) {
    if (auto unread = resolve_call_paths(*session, writes->paths)) {
      auto refused = refuse(session, read_before_write_text(unread->string()), "read_before_write", seq);
      co_return co_await std::move(refused);
    }
  }

  GateDecision decision{GateDecision::Allow{}};
  if (session->gate) {
    TranscriptSource transcript{TranscriptSource::Log{session->reader}};
    auto op = session->gate->check(call.name, subject, call.args, ctx, std::move(transcript));
    decision = co_await std::move(op);
  }

  if (std::holds_alternative<GateDecision::Allow>(decision.v)) {
    session->safety_blocks_consecutive = 0;
    if (side_effect(subject)) session->side_effect = true;
    auto op = dispatch_tool_call(session, steps, std::move(call.name), std::move(call.args), std::move(ctx), cancel, seq,
                                 interrupt);
    co_return co_await std::move(op);
  }
  if (auto* block = std::get_if<GateDecision::Block>(&decision.v)) {
    if (block->from_review) {
      if (auto pause = count_safety_block(session->safety_blocks_consecutive, session->safety_blocks_total)) {
        events::HumanEscalation held{events::HumanEscalation::GatedAction{
            call.name, "auto-mode safety blocked " + *pause + " actions; pausing for review. Latest block: " + block->reason,
            block->basis_fingerprint, trimmed_note(subject)}};
        auto op = steps->file_escalation(session, std::move(held), seq, interrupt, std::nullopt);
        co_return co_await std::move(op);
      }
    }
    ToolError failure{ToolError::PermissionDenied{call.name, block->reason}};
    auto op = refuse_with_hooks(session, &call, &ctx, std::move(failure), std::string(kPermissionDenied) + block->reason,
                                "permission_denied", seq, cancel);
    co_return co_await std::move(op);
  }
  if (auto* ask = std::get_if<GateDecision::NeedsApproval>(&decision.v)) {
    events::HumanEscalation held;
    if (ask->approver) {
      held.v = events::HumanEscalation::ReservedAction{call.name, ask->reason, *ask->approver, trimmed_note(subject)};
    } else {
      held.v = events::HumanEscalation::GatedAction{call.name, ask->reason, std::nullopt, trimmed_note(subject)};
    }
    auto op = steps->file_escalation(session, std::move(held), seq, interrupt, ask->approver);
    co_return co_await std::move(op);
  }
  auto& defer = std::get<GateDecision::Defer>(decision.v);
  ToolError failure{ToolError::ClaimDeferred{call.name, defer.path, defer.holder}};
  auto op = refuse_with_hooks(session, &call, &ctx, std::move(failure), deferral_text(defer.holder, defer.path),
                              "deferred", seq, cancel);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<std::optional<TurnFlow>, RunError>> run_tool_round(
    Session* session, std::vector<router::ToolCall> calls, Uuid run_id, async::CancellationToken cancel,
    std::optional<async::CancellationToken> interrupt, TurnSteps* steps) {
  for (auto& call : calls) {
    if (interrupt && interrupt->is_cancelled()) {
      auto op = record_operator_stop(session, {});
      CO_TRY(co_await std::move(op));
      co_return TurnFlow{TurnFlow::Stopped{}};
    }
    auto gated = gate_tool_call(session, std::move(call), cancel, interrupt, steps);
    CO_TRY_ASSIGN(ToolFlow flow, co_await std::move(gated));
    if (flow.is<ToolFlow::Continue>()) continue;
    if (auto* e = std::get_if<ToolFlow::Escalated>(&flow.v)) co_return TurnFlow{TurnFlow::Escalated{std::move(e->summary)}};
    if (auto* a = std::get_if<ToolFlow::Asked>(&flow.v)) co_return TurnFlow{TurnFlow::Asked{std::move(a->summary)}};
    if (flow.is<ToolFlow::Cancelled>()) {
      auto op = steps->end_run(session, run_id,
                               events::RunOutcome{events::RunOutcome::Cancelled{CompactString(session->own_actor)}});
      CO_TRY_ASSIGN(SessionExit exit, co_await std::move(op));
      co_return TurnFlow{TurnFlow::Ended{std::move(exit)}};
    }
    auto op = record_operator_stop(session, {});
    CO_TRY(co_await std::move(op));
    co_return TurnFlow{TurnFlow::Stopped{}};
  }
  co_return std::optional<TurnFlow>{};
}

}  // namespace corvane::core::run
