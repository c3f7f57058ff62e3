#include "core/oneshot_run.h"

#include <utility>
#include <vector>

#include "base/async/select.h"
#include "core/approval_gate.h"
#include "core/frame.h"
#include "core/model_port.h"
#include "core/run_texts.h"
#include "core/tool_error.h"
#include "core/tool_output.h"
#include "core/tool_results.h"
#include "core/tool_set.h"
#include "core/waits.h"
#include "router/chat_stream.h"

namespace corvane::core::oneshot {

namespace {

using Result = std::expected<nlohmann::json, OneShotError>;
using router::ChatMessage;
using router::ChatRole;

// What one model turn streamed.
struct Turn {
  std::string text;
  std::vector<router::ToolCall> calls;
  std::optional<nlohmann::json> reasoning_details;
  std::optional<events::FinishReason> finish;
};

// Reads the stream to its end, the cancel token first at every item.
asio::awaitable<std::expected<Turn, OneShotError>> read_turn(router::ChatStream* stream, async::CancellationToken cancel) {
  Turn turn;
  for (;;) {
    if (cancel.is_cancelled()) co_return std::unexpected(OneShotError{OneShotError::Cancelled{}});
    std::optional<std::optional<router::ChatStreamEntry>> got;
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(wait::token_fired(cancel));
    ops.push_back(wait::next_entry(stream, &got));
    auto race = async::first_of(std::move(ops));
    (void)co_await std::move(race);
    if (cancel.is_cancelled()) co_return std::unexpected(OneShotError{OneShotError::Cancelled{}});
    if (!got || !*got) co_return turn;
    auto& entry = **got;
    if (!entry) co_return std::unexpected(OneShotError{OneShotError::ModelCall{std::move(entry.error())}});
    auto& item = entry->v;
    if (auto* t = std::get_if<router::StreamItem::Text>(&item)) {
      turn.text += t->text;
    } else if (auto* d = std::get_if<router::StreamItem::ReasoningDetails>(&item)) {
      turn.reasoning_details = std::move(d->details);
    } else if (auto* c = std::get_if<router::StreamItem::ToolCall>(&item)) {
      turn.calls.push_back(router::ToolCall{std::move(c->call_id), std::move(c->tool_name), std::move(c->args)});
    } else if (auto* f = std::get_if<router::StreamItem::Finish>(&item)) {
      turn.finish = f->reason;
    }
  }
}

std::string output_text(const ToolOutput& output) {
  if (const auto* text = std::get_if<ToolBody::Inline>(&output.body.value)) return text->text;
  return run::spill_head(std::get<ToolBody::Spilled>(output.body.value).path);
}

// The run's state between turns.
struct Run {
  const OneShotContext* ctx;
  std::string submit_tool;
  async::CancellationToken cancel;
  std::vector<ChatMessage> conversation;
  std::vector<router::ToolDefinition> definitions;
  std::uint32_t refusals = 0;
  std::uint32_t consecutive_blocks = 0;
  std::uint32_t total_blocks = 0;
};

// What one tool call gave: the text the model reads next, or the end of the run (an accepted submission
// or a failure).
struct CallEnd {
  std::optional<std::string> text;
  std::optional<Result> end;
};

std::string unknown_text(const Run& run, const std::string& name) {
  std::string out = "unknown tool: " + name;
  if (run.definitions.empty()) return out + " \xE2\x80\x94 this session exposes no tools";
  out += ". Available tools: ";
  for (std::size_t i = 0; i < run.definitions.size(); ++i) {
    if (i > 0) out += ", ";
    out += run.definitions[i].name;
  }
  return out;
}

asio::awaitable<CallEnd> one_call(Run* run, const router::ToolCall* call) {
  const ToolSet& tools = *run->ctx->tools;
  if (!tools.exposes(call->name)) co_return CallEnd{unknown_text(*run, call->name), std::nullopt};
  ToolContext ctx = run->ctx->call_context;
  ctx.mcp_tool = tools.mcp_tool(call->name);
  const GateSubject subject = tools.gate_subject(call->name, call->args);
  GateDecision decision{GateDecision::Allow{}};
  if (run->ctx->gate) {
    auto transcript = std::make_shared<const std::vector<ChatMessage>>(run->conversation);
    auto op = run->ctx->gate->check(call->name, subject, call->args, ctx,
                                    TranscriptSource{TranscriptSource::InMemory{std::move(transcript), call->id}});
    decision = co_await std::move(op);
  }
  if (auto* block = std::get_if<GateDecision::Block>(&decision.v)) {
    if (block->from_review) {
      if (auto pause = run::count_safety_block(run->consecutive_blocks, run->total_blocks))
        co_return CallEnd{std::nullopt, Result(std::unexpected(OneShotError::safety_abort(*pause, block->reason)))};
    }
    co_return CallEnd{block->reason, std::nullopt};
  }
  if (auto* ask = std::get_if<GateDecision::NeedsApproval>(&decision.v)) {
    co_return CallEnd{ask->reason + " \xE2\x80\x94 approval is unavailable in a background one-shot, so this action cannot "
                                    "run. Proceed without it.",
                      std::nullopt};
  }
  if (auto* defer = std::get_if<GateDecision::Defer>(&decision.v)) {
    co_return CallEnd{"`" + defer->path + "` is held by `" + defer->holder +
                          "`, so this write is deferred. A background one-shot cannot wait on a claim; proceed without "
                          "it.",
                      std::nullopt};
  }
  run->consecutive_blocks = 0;
  auto op = tools.call(call->name, call->args, ctx, run->cancel);
  ToolResult result = co_await std::move(op);
  const bool submit = call->name == run->submit_tool;
  std::string text;
  if (result) {
    if (submit && !result->is_failure()) co_return CallEnd{std::nullopt, Result(call->args)};
    text = output_text(*result);
    if (!submit) co_return CallEnd{std::move(text), std::nullopt};
  } else {
    const ToolError& error = result.error();
    if (error.get_if<ToolError::Cancelled>())
      co_return CallEnd{std::nullopt, Result(std::unexpected(OneShotError{OneShotError::Cancelled{}}))};
    if (const auto* e = error.get_if<ToolError::Escalated>())
      co_return CallEnd{std::nullopt, Result(std::unexpected(OneShotError{OneShotError::MissingAuthority{call->name, e->reason}}))};
    if (const auto* q = error.get_if<ToolError::QuestionsPosed>()) {
      co_return CallEnd{std::nullopt, Result(std::unexpected(OneShotError{OneShotError::MissingAuthority{
                                          call->name, std::to_string(q->questions.size()) + " question(s) posed"}}))};
    }
    text = error.message();
    if (!submit) co_return CallEnd{std::move(text), std::nullopt};
  }
  if (auto refused = count_refusal(run->refusals, run->submit_tool, text))
    co_return CallEnd{std::nullopt, Result(std::unexpected(std::move(*refused)))};
  co_return CallEnd{std::move(text), std::nullopt};
}

}  // namespace

asio::awaitable<Result> run(std::string input, std::shared_ptr<ModelPort> port, std::string system_prompt,
                            const OneShotContext* ctx, std::string submit_tool, async::CancellationToken cancel) {
  Run state{ctx, std::move(submit_tool), cancel, {}, {}};
  state.conversation.push_back(frame::text_message(ChatRole::System, std::move(system_prompt)));
  state.conversation.push_back(frame::text_message(ChatRole::User, std::move(input)));
  state.definitions = ctx->tools->definitions(ctx->tool_names);
  std::uint32_t empty_turns = 0;

  for (std::uint32_t turns = 0;; ++turns) {
    if (cancel.is_cancelled()) co_return std::unexpected(OneShotError{OneShotError::Cancelled{}});
    if (turns == kTurnLimit) co_return std::unexpected(OneShotError{OneShotError::TurnLimit{state.submit_tool, kTurnLimit}});
    if (ctx->lease) {
      auto op = ctx->lease->lost();
      if (auto lost = co_await std::move(op)) co_return std::unexpected(OneShotError{OneShotError::LeaseLost{std::move(*lost)}});
    }
    router::ChatRequest request;
    request.messages = state.conversation;
    request.tools = state.definitions;
    request.reasoning = true;
    auto open = port->stream_turn(std::move(request));
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(OneShotError{OneShotError::ModelCall{std::move(opened.error())}});
    router::ChatStream stream = std::move(*opened);
    auto read = read_turn(&stream, cancel);
    auto turn = co_await std::move(read);
    if (!turn) co_return std::unexpected(std::move(turn.error()));

    if (turn->calls.empty()) {
      if (turn->finish != events::FinishReason::ToolCalls)
        co_return std::unexpected(OneShotError{OneShotError::NoSubmitCall{state.submit_tool}});
      if (++empty_turns >= kEmptyToolCallLimit) co_return std::unexpected(OneShotError::empty_tool_calls(empty_turns));
      continue;
    }
    empty_turns = 0;
    ChatMessage said = frame::text_message(ChatRole::Assistant, std::move(turn->text));
    said.tool_calls = turn->calls;
    said.reasoning_details = std::move(turn->reasoning_details);
    state.conversation.push_back(std::move(said));
    for (const auto& call : turn->calls) {
      if (cancel.is_cancelled()) co_return std::unexpected(OneShotError{OneShotError::Cancelled{}});
      auto op = one_call(&state, &call);
      CallEnd done = co_await std::move(op);
      if (done.end) co_return std::move(*done.end);
      ChatMessage answer = frame::text_message(ChatRole::Tool, std::move(*done.text));
      answer.tool_call_id = call.id;
      state.conversation.push_back(std::move(answer));
    }
  }
}

}  // namespace corvane::core::oneshot
