#include "router/chat_stream_pump.h"

#include <asio/this_coro.hpp>

#include <deque>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/semaphore.h"
#include "events/event_payload.h"
#include "router/anthropic_messages_stream.h"
#include "router/chat_completions_stream.h"
#include "router/chat_cost.h"
#include "router/dialect_stream.h"
#include "router/rate_limits.h"
#include "router/reasoning_replay.h"
#include "router/responses_stream.h"

namespace corvane::router::chat_stream {

namespace {

using Outcome = std::optional<std::expected<void, async::AsyncError>>;

// One parser step on its way to the pump, with the lookahead credit it took: the credit goes back when
// the item reaches the caller's channel (or is dropped), which is what bounds the parser's lead.
struct ReadEntry {
  StreamPoll step;
  async::SemaphorePermit credit;
  // Not a step: the token fired or the caller's receiver went (the pump looks which, in its order).
  bool wake = false;
};
using ReadResult = std::optional<std::expected<ReadEntry, async::AsyncError>>;

struct Decoding {
  explicit Decoding(std::unique_ptr<DialectStream> d) : decoder(std::move(d)) {}
  std::unique_ptr<DialectStream> decoder;
  async::Semaphore credits{kLookahead};
};

// The parser runs in a task of its own so that reading the body is never one of the pump's raced
// waits: cancelling a body read cancels the whole request, and a raced wait is cancelled whenever
// another one wins. The task ends after handing over the stream's end or failure, or when cancelled
// (the pump stopped): a cancelled body read fails the parser, which is then handed over like any
// failure, to nobody. The pump touches the parser again only after this task's sender is gone.
asio::awaitable<void> read_steps(std::shared_ptr<Decoding> decoding, async::Sender<ReadEntry> out) {
  for (;;) {
    auto take = decoding->credits.acquire(1);
    auto credit = co_await std::move(take);
    if (!credit) co_return;
    auto read = next_event(*decoding->decoder);
    StreamPoll step = co_await std::move(read);
    const bool last = step.kind != StreamPoll::Kind::event;
    if (!out.try_send(ReadEntry{std::move(step), std::move(*credit)}) || last) co_return;
  }
}

// Turns one of the pump's stop conditions into an entry on the pump's own inbox, so that a pump waiting
// for the parser waits on that inbox alone instead of racing three waits per item.
asio::awaitable<void> forward_stop(asio::awaitable<std::expected<void, async::AsyncError>> stop,
                                   async::Sender<ReadEntry> inbox) {
  auto fired = co_await std::move(stop);
  if (fired) (void)inbox.try_send(ReadEntry{StreamPoll{}, async::SemaphorePermit{}, true});
}

struct Queued {
  StreamItem item;
  async::SemaphorePermit credit;
};

class Pump {
 public:
  explicit Pump(PumpInput in) : in_(std::move(in)) {}

  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    decoding_ = std::make_shared<Decoding>(
        make_decoder(in_.upstream, std::move(in_.reply), in_.token.child(), in_.usage_sink));
    auto [tx, rx] = async::unbounded_channel<ReadEntry>();
    reads_.emplace(std::move(rx));
    async::spawn(
        ex, "chat_stream_stop",
        [token = in_.token, inbox = tx]() mutable { return forward_stop(token.cancelled(), std::move(inbox)); },
        reader_stop_);
    async::spawn(
        ex, "chat_stream_gone",
        [out = in_.sender, inbox = tx]() mutable { return forward_stop(out.receiver_gone(), std::move(inbox)); },
        reader_stop_);
    async::spawn(
        ex, "chat_stream_read",
        [decoding = decoding_, tx = std::move(tx)]() mutable { return read_steps(std::move(decoding), std::move(tx)); },
        reader_stop_);

    auto loop = read_loop();
    const Ending ending = co_await std::move(loop);
    switch (ending) {
      case Ending::stopped: {
        auto op = stopped();
        co_await std::move(op);
        break;
      }
      case Ending::failed: {
        auto op = decoder_failed();
        co_await std::move(op);
        break;
      }
      case Ending::ended: {
        auto op = ended();
        co_await std::move(op);
        break;
      }
    }
  }

 private:
  enum class Ending : std::uint8_t { ended, failed, stopped };

  // Each pass takes the first ready of: receiver gone, token fired, room for the oldest lookahead item,
  // the parser's next step, in that order. The ready ones are looked at without waiting first; only
  // when none is ready does the pass wait: on the inbox alone (steps and stop wake-ups), or, while an
  // item waits for room, on the inbox and the room at once.
  asio::awaitable<Ending> read_loop() {
    for (;;) {
      if (stream_ended_ && lookahead_.empty()) co_return Ending::ended;
      if (in_.sender.is_closed() || in_.token.is_cancelled()) co_return Ending::stopped;
      if (!lookahead_.empty() && in_.sender.has_room()) {
        Queued next = std::move(lookahead_.front());
        lookahead_.pop_front();
        if (!in_.sender.try_send(ChatStreamEntry(std::move(next.item)))) co_return Ending::stopped;
        continue;
      }
      // The inbox carries the parser's steps and the stop wake-ups; after the end it is read only for
      // the latter.
      ReadResult read;
      {
        auto now = reads_->try_receive();
        if (now || now.error().kind != async::AsyncError::Kind::empty) read = std::move(now);
      }
      if (!read && lookahead_.empty()) {
        auto next = reads_->receive_async();
        read = co_await std::move(next);
      } else if (!read) {
        Outcome room;
        std::vector<asio::awaitable<void>> ops;
        ops.push_back(async::store_result(in_.sender.ready(), &room));
        ops.push_back(async::store_result(reads_->receive_async(), &read));
        auto race = async::first_of(std::move(ops));
        co_await std::move(race);
        if (!read || (!*read && read->error().kind == async::AsyncError::Kind::cancelled)) continue;
      }
      if (!*read) {
        // Every sender of the inbox went without handing over an end: only a stop of ours does that.
        error_ = RouterError::Network{"the stream's reader stopped"};
        co_return Ending::failed;
      }
      ReadEntry entry = std::move(**read);
      if (entry.wake) continue;
      switch (entry.step.kind) {
        case StreamPoll::Kind::event:
          lookahead_.push_back(Queued{to_item(std::move(entry.step.event)), std::move(entry.credit)});
          break;
        case StreamPoll::Kind::end:
        case StreamPoll::Kind::pending:
          stream_ended_ = true;
          break;
        case StreamPoll::Kind::failed:
          error_ = entry.step.error.value_or(RouterError::Network{"stream failed"});
          co_return Ending::failed;
      }
    }
  }

  // Waits for room like every delivery after the reading loop; a closed channel drops the entry.
  asio::awaitable<void> deliver(ChatStreamEntry entry) {
    auto send = in_.sender.send(std::move(entry));
    (void)co_await std::move(send);
  }

  // Stops the reader and the stop forwarders and waits until they have let go of the parser and the
  // inbox.
  asio::awaitable<void> join_reader() {
    reader_stop_.cancel();
    for (;;) {
      auto next = reads_->receive_async();
      auto got = co_await std::move(next);
      if (!got && got.error().kind == async::AsyncError::Kind::closed) break;
    }
  }

  asio::awaitable<void> settle(std::optional<std::string> generation_id) {
    chat::CostSettlement s{in_.upstream,         std::move(in_.cost_env), in_.call_id, in_.actor, in_.writer,
                           std::move(in_.xai_handles), std::move(generation_id)};
    auto op = chat::settle_call_cost(std::move(s));
    co_await std::move(op);
  }

  asio::awaitable<void> fail_call(RouterError error, std::string_view context) {
    auto record = record_failed(in_.writer, in_.call_id, in_.actor, std::move(error));
    const events::AppendResult written = co_await std::move(record);
    chat::warn_terminal_persist_failed(written, context, in_.call_id);
  }

  // Delivers `error` as the last entry, records it, and settles the cost.
  asio::awaitable<void> end_with(RouterError error, std::string_view context) {
    auto send = deliver(ChatStreamEntry(std::unexpected(error)));
    co_await std::move(send);
    auto fail = fail_call(std::move(error), context);
    co_await std::move(fail);
    auto join = join_reader();
    co_await std::move(join);
    auto op = settle(decoding_->decoder->generation_id());
    co_await std::move(op);
  }

  asio::awaitable<void> decoder_failed() {
    while (!lookahead_.empty()) {
      Queued next = std::move(lookahead_.front());
      lookahead_.pop_front();
      auto send = deliver(ChatStreamEntry(std::move(next.item)));
      co_await std::move(send);
    }
    auto end = end_with(std::move(*error_), "llm.sse_parse");
    co_await std::move(end);
  }

  asio::awaitable<void> stopped() {
    // Stop the transfer first: nothing more of it will be used.
    reader_stop_.cancel();
    lookahead_.clear();
    events::EventPayload cancelled{events::payload::LlmCallCancelled{in_.call_id, in_.actor}};
    auto append = in_.writer.append(std::move(cancelled), in_.actor);
    const events::AppendResult written = co_await std::move(append);
    chat::warn_terminal_persist_failed(written, "llm.cancelled", in_.call_id);
    auto join = join_reader();
    co_await std::move(join);
    auto op = settle(decoding_->decoder->generation_id());
    co_await std::move(op);
  }

  asio::awaitable<void> ended() {
    auto join = join_reader();
    co_await std::move(join);
    DialectStream& decoder = *decoding_->decoder;
    if (!decoder.saw_terminator()) {
      auto end = end_with(RouterError::StreamEndedWithoutTerminator{decoder.terminator()}, "llm.no_done");
      co_await std::move(end);
      co_return;
    }
    auto calls = decoder.take_tool_calls();
    if (!calls) {
      auto end = end_with(std::move(calls.error()), "llm.tool_calls");
      co_await std::move(end);
      co_return;
    }
    for (AssembledToolCall& call : *calls) {
      auto send = deliver(ChatStreamEntry(to_item(std::move(call))));
      co_await std::move(send);
    }
    if (auto last = decoder.take_reasoning_details()) {
      if (auto* details = std::get_if<StreamEvent::ReasoningDetails>(&last->v))
        dialect::stamp_minted_by(in_.upstream, details->items);
      auto send = deliver(ChatStreamEntry(to_item(std::move(*last))));
      co_await std::move(send);
    }

    const CallUsage usage = decoder.usage().value_or(CallUsage{});
    std::optional<std::string> generation_id = decoder.generation_id();
    events::payload::LlmCallCompleted completed{in_.call_id,
                                                finish_reason(decoder.finish_code()),
                                                usage.prompt_tokens,
                                                usage.completion_tokens,
                                                usage.reasoning_tokens,
                                                usage.cached_tokens,
                                                usage.cache_write_tokens,
                                                usage.cost_usd_micros,
                                                std::nullopt};
    chat::settle_plan_pricing(in_.upstream, in_.usage_sink, in_.plan_reading, completed);
    const bool priced = completed.cost_usd_micros || completed.plan_credits_micros;
    events::EventPayload payload{std::move(completed)};
    auto append = in_.writer.append(std::move(payload), in_.actor);
    const events::AppendResult written = co_await std::move(append);
    if (!written) {
      RouterError lost = RouterError::EventLog{written.error().message()};
      auto fail = fail_call(lost, "llm.completed_persist_failed");
      co_await std::move(fail);
      auto op = settle(std::move(generation_id));
      co_await std::move(op);
      auto send = deliver(ChatStreamEntry(std::unexpected(std::move(lost))));
      co_await std::move(send);
      co_return;
    }
    if (!priced) {
      auto op = settle(std::move(generation_id));
      co_await std::move(op);
    }
  }

  PumpInput in_;
  std::shared_ptr<Decoding> decoding_;
  std::optional<async::Receiver<ReadEntry>> reads_;
  async::CancellationToken reader_stop_;
  std::deque<Queued> lookahead_;
  bool stream_ended_ = false;
  std::optional<RouterError> error_;
};

}  // namespace

std::unique_ptr<DialectStream> make_decoder(settings::EndpointKind upstream, net::Response reply,
                                            async::CancellationToken token,
                                            std::shared_ptr<PlanUsageObserver> usage_sink) {
  using settings::EndpointKind;
  switch (upstream) {
    case EndpointKind::OpenRouter:
      return ChatCompletionsStream::new_openrouter(std::move(reply), std::move(token));
    case EndpointKind::OpenAiPlan: {
      RateLimitSink sink;
      if (usage_sink) {
        sink = [usage_sink](RateLimitSnapshot snapshot) { usage_sink->observe_rate_limits(std::move(snapshot)); };
      }
      return ResponsesStream::make(std::move(reply), std::move(token), std::move(sink));
    }
    case EndpointKind::XaiPlan:
      return ResponsesStream::make(std::move(reply), std::move(token));
    case EndpointKind::KimiPlan:
      return ChatCompletionsStream::new_kimi(std::move(reply), std::move(token));
    case EndpointKind::MinimaxPlan:
      return AnthropicMessagesStream::make(std::move(reply), std::move(token));
  }
  return ChatCompletionsStream::new_openrouter(std::move(reply), std::move(token));
}

asio::awaitable<void> pump(PumpInput input) {
  Pump p(std::move(input));
  auto run = p.run();
  co_await std::move(run);
}

void start(const asio::any_io_executor& ex, PumpInput input) {
  async::spawn(ex, "chat_stream_pump",
               [input = std::move(input)]() mutable { return pump(std::move(input)); });
}

asio::awaitable<events::AppendResult> record_failed(events::WriterHandle writer, std::string call_id,
                                                    std::string actor, RouterError error) {
  return chat::record_call_failed(std::move(writer), std::move(call_id), std::move(actor), std::move(error));
}

events::FinishReason finish_reason(std::uint8_t code) {
  switch (code) {
    case kFinishStop:
      return events::FinishReason::Stop;
    case kFinishLength:
      return events::FinishReason::Length;
    case kFinishToolCalls:
      return events::FinishReason::ToolCalls;
    case kFinishContentFilter:
      return events::FinishReason::ContentFilter;
    default:
      return events::FinishReason::Error;
  }
}

StreamItem to_item(StreamEvent event) {
  struct Convert {
    StreamItem operator()(StreamEvent::ReasoningDelta& e) const {
      return StreamItem::Thinking{std::move(e.text), e.summary};
    }
    StreamItem operator()(StreamEvent::ReasoningDetails& e) const {
      return StreamItem::ReasoningDetails{std::move(e.items)};
    }
    StreamItem operator()(StreamEvent::TextDelta& e) const { return StreamItem::Text{std::move(e.text)}; }
    StreamItem operator()(StreamEvent::ToolCallDelta& e) const {
      return StreamItem::ToolCallStarted{e.id.value_or(""), e.name.value_or(""), std::move(e.arguments)};
    }
    StreamItem operator()(StreamEvent::Usage& e) const {
      const CallUsage& u = e.usage;
      return StreamItem::Usage{u.cost_usd_micros, std::nullopt,    u.prompt_tokens,     u.completion_tokens,
                               u.reasoning_tokens, u.cached_tokens, u.cache_write_tokens};
    }
    StreamItem operator()(StreamEvent::Finished& e) const { return StreamItem::Finish{finish_reason(e.code)}; }
    StreamItem operator()(StreamEvent::ActivityTick&) const { return StreamItem::Progress{}; }
  };
  return std::visit(Convert{}, event.v);
}

StreamItem to_item(AssembledToolCall call) {
  return StreamItem::ToolCall{std::move(call.id), std::move(call.name), std::move(call.args)};
}

}  // namespace corvane::router::chat_stream
