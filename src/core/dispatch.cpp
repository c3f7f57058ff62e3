#include "core/dispatch.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "base/try.h"
#include "core/enrichment.h"
#include "core/model_call.h"
#include "core/run_texts.h"
#include "core/session.h"
#include "core/tool_error.h"
#include "core/tool_hooks.h"
#include "core/tool_output.h"
#include "core/tool_results.h"
#include "core/tool_set.h"
#include "core/turn_steps.h"
#include "core/waits.h"
#include "events/event_payload.h"

namespace corvane::core::run {

namespace {

using Flow = std::expected<ToolFlow, RunError>;
using Done = std::expected<void, RunError>;

constexpr std::string_view kLogTarget = "corvane_core::dispatch";

// One running tool call. The task that runs it owns a share, so a call left behind can finish on its own.
struct RunningCall {
  std::shared_ptr<const ToolSet> tools;
  std::string name;
  nlohmann::json args;
  ToolContext ctx;
  std::optional<ToolResult> result;
  async::CancellationToken done;  // fired once `result` is set
};

asio::awaitable<void> run_call(std::shared_ptr<RunningCall> call, async::CancellationToken token) {
  auto op = call->tools->call(call->name, call->args, call->ctx, std::move(token));
  call->result.emplace(co_await std::move(op));
  call->done.cancel();
}

asio::awaitable<Done> append(Session* session, events::EventPayload payload) {
  auto op = session->append_event(std::move(payload));
  CO_TRY(co_await std::move(op));
  co_return Done{};
}

asio::awaitable<Flow> record_and(Session* session, std::string text, std::string code, std::int64_t caused_by,
                                 ToolFlow flow) {
  auto op = record_failed_result(std::move(text), session, std::move(code), caused_by);
  CO_TRY(co_await std::move(op));
  co_return flow;
}

// A tool that returned an error instead of an output.
asio::awaitable<Flow> control(Session* session, TurnSteps* steps, const RunningCall* call, ToolError error,
                              async::CancellationToken cancel, std::int64_t caused_by,
                              std::optional<async::CancellationToken> interrupt) {
  if (const auto* c = error.get_if<ToolError::Cancelled>()) {
    const std::string child = c->child_task ? " Child task: " + *c->child_task + "." : std::string();
    if (interrupt && interrupt->is_cancelled() && !cancel.is_cancelled()) {
      auto op = record_and(session, std::string(kStoppedBeforeCompletion) + child, "stopped", caused_by,
                           ToolFlow{ToolFlow::Stopped{}});
      co_return co_await std::move(op);
    }
    if (!c->child_task) co_return ToolFlow{ToolFlow::Cancelled{}};
    auto op = record_and(session, "Cancelled before completion." + child, "cancelled", caused_by,
                         ToolFlow{ToolFlow::Cancelled{}});
    co_return co_await std::move(op);
  }
  if (const auto* e = error.get_if<ToolError::Escalated>()) {
    events::HumanEscalation escalation{events::HumanEscalation::AgentEscalation{"tool `" + call->name + "`: " + e->reason}};
    auto op = steps->file_escalation(session, std::move(escalation), caused_by, interrupt, std::nullopt);
    co_return co_await std::move(op);
  }
  if (const auto* q = error.get_if<ToolError::QuestionsPosed>()) {
    if (q->questions.empty()) {
      auto op = record_and(session, std::string(kNoQuestions), "empty_questions", caused_by, ToolFlow{ToolFlow::Continue{}});
      co_return co_await std::move(op);
    }
    events::payload::UserQuestionPosed posed{q->questions, clock::now_unix_micros_run(*session->clock)};
    for (std::size_t i = 0; i < posed.questions.size(); ++i)
      posed.questions[i].question_id = CompactString(std::to_string(caused_by) + "." + std::to_string(i));
    std::string summary = posed.questions.size() == 1
                              ? posed.questions[0].prompt
                              : std::to_string(posed.questions.size()) + " questions for the user: " + posed.questions[0].prompt;
    auto op = append(session, events::EventPayload{std::move(posed)});
    CO_TRY(co_await std::move(op));
    session->parked_on_question = true;
    co_return ToolFlow{ToolFlow::Asked{std::move(summary)}};
  }
  // Refusals from inside the tool set: a failed result the model reads, and the failure hooks' note.
  std::string text = error.get_if<ToolError::UnknownTool>() ? unknown_tool_text(*session, call->name) : error.message();
  auto hooks = post_tool_use_failure_hook(session, call->name, &call->args, &call->ctx, &error, cancel);
  std::optional<std::string> note = co_await std::move(hooks);
  auto refused = record_failed_result(std::move(text), session, "dispatch_error", caused_by);
  CO_TRY(co_await std::move(refused));
  auto inject = inject_context(session, caused_by, std::move(note));
  CO_TRY(co_await std::move(inject));
  co_return ToolFlow{ToolFlow::Continue{}};
}

// A tool that produced an output: the result and its effects, in their fixed order.
asio::awaitable<Flow> output_of(Session* session, const RunningCall* call, ToolOutput output,
                                async::CancellationToken cancel, std::int64_t caused_by) {
  std::optional<std::string> hook_note;
  if (session->hooks && session->hooks->runs_post_hooks()) {
    auto op = session->hooks->post_tool_use(call->name, call->args, call->ctx, output, cancel);
    hook_note = co_await std::move(op);
  }
  // Judged against what the session knew before this call.
  std::optional<std::string> stale = session->stale_read_note(output);
  session->apply_tool_effects(output);

  auto result = record_tool_result(caused_by, session, &output);
  CO_TRY_ASSIGN(std::optional<std::string> spill_head, co_await std::move(result));

  if (const auto& w = output.file_write) {
    events::payload::FileChanged changed{CompactString(w->path), w->prev_hash.value_or(hash::Digest32{}),
                                         w->next_hash.value_or(hash::Digest32{}), w->kind};
    auto op = append(session, events::EventPayload{std::move(changed)});
    CO_TRY(co_await std::move(op));
  }
  if (output.todo_items) {
    const bool empty = output.todo_items->empty();
    auto op = append(session, events::EventPayload{events::payload::TodoWritten{*output.todo_items}});
    CO_TRY(co_await std::move(op));
    if (session->todo_marker) *session->todo_marker = frame::TodoState{clock::now_unix_micros_run(*session->clock), empty};
  }
  if (output.revealed_node) {
    auto op = append(session, events::EventPayload{
                                  events::payload::DesignNodeRevealed{events::DesignNodeId{CompactString(*output.revealed_node)}}});
    CO_TRY(co_await std::move(op));
  }
  if (output.requests_compaction) session->compaction_requested = true;

  std::string shown;
  if (spill_head) {
    shown = std::move(*spill_head);
  } else if (const auto* text = std::get_if<ToolBody::Inline>(&output.body.value)) {
    shown = text->text;
  }
  auto checkpoint = enrich(EnrichTrigger{EnrichTrigger::Kind::ToolResult, false, std::move(shown)}, session);
  CO_TRY(co_await std::move(checkpoint));

  for (auto* note : {&output.context_note, &hook_note, &stale}) {
    auto op = inject_context(session, caused_by, std::move(*note));
    CO_TRY(co_await std::move(op));
  }
  co_return ToolFlow{ToolFlow::Continue{}};
}

}  // namespace

asio::awaitable<Flow> dispatch_tool_call(Session* session, TurnSteps* steps, std::string name, nlohmann::json args,
                                         ToolContext ctx, async::CancellationToken cancel, std::int64_t caused_by,
                                         std::optional<async::CancellationToken> interrupt) {
  auto clock = session_clock(*session);
  auto call = std::make_shared<RunningCall>();
  call->tools = session->tool_set;
  call->name = std::move(name);
  call->args = std::move(args);
  call->ctx = std::move(ctx);
  const async::CancellationToken token = interrupt ? cancel.child() : cancel;
  const auto started = clock->now_steady();
  {
    auto ex = co_await asio::this_coro::executor;
    async::TaskFn task = [call, token]() { return run_call(call, token); };
    async::spawn(ex, "tool_call", std::move(task));
  }

  // Completion is looked at before the tokens: a call that finished as the interrupt fired keeps its output.
  if (!call->done.is_cancelled() && !cancel.is_cancelled() && !(interrupt && interrupt->is_cancelled())) {
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(wait::token_fired(call->done));
    ops.push_back(wait::token_fired(cancel));
    if (interrupt) ops.push_back(wait::token_fired(*interrupt));
    auto race = async::first_of(std::move(ops));
    (void)co_await std::move(race);
  }
  if (!call->done.is_cancelled()) {
    token.cancel();
    const auto own = call->tools->own_timeout(call->name, call->args).value_or(std::chrono::milliseconds(0));
    const auto bound = std::max(started + std::chrono::duration_cast<Clock::steady_time::duration>(own),
                                clock->now_steady()) +
                       std::chrono::duration_cast<Clock::steady_time::duration>(kCancelGrace);
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(wait::token_fired(call->done));
    ops.push_back(wait::clock_reached(clock, bound));
    auto race = async::first_of(std::move(ops));
    (void)co_await std::move(race);
  }
  if (!call->done.is_cancelled()) {
    const bool stopped = !cancel.is_cancelled();
    log::warn(kLogTarget, "a tool did not stop when told to; left to finish on its own",
              {{"tool", call->name}, {"caused_by", caused_by}});
    auto op = record_and(session, std::string(kToolDidNotStop), stopped ? "stopped" : "cancelled", caused_by,
                         stopped ? ToolFlow{ToolFlow::Stopped{}} : ToolFlow{ToolFlow::Cancelled{}});
    co_return co_await std::move(op);
  }

  ToolResult result = std::move(*call->result);
  if (!result) {
    auto op = control(session, steps, call.get(), std::move(result.error()), cancel, caused_by, interrupt);
    co_return co_await std::move(op);
  }
  auto op = output_of(session, call.get(), std::move(*result), cancel, caused_by);
  co_return co_await std::move(op);
}

}  // namespace corvane::core::run
