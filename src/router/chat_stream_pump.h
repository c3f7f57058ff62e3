#pragma once
// The task that finishes every streamed model call the upstream accepted: it reads the reply through
// the endpoint's dialect parser, hands the items to the caller's ChatStream, checks how the stream
// ended, writes exactly one terminal record (llm.call.completed, .failed or .cancelled) and then runs
// the cost step when the call still needs one.
//
//   chat_stream::start(executor, chat_stream::PumpInput{...});   // detached; nobody joins it
//
// The parser runs ahead of a slow reader by at most kLookahead items plus the channel's 16, then the
// body is held back (the engine pauses the transfer; the idle limit does not count that time). The
// caller stops the call by dropping its ChatStream or cancelling its token; either is noticed before
// any delivery or read, until everything read has been delivered.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/async/cancellation.h"
#include "base/async/channel.h"
#include "events/writer_handle.h"
#include "net/client.h"
#include "router/chat_stream.h"
#include "router/openrouter_client.h"
#include "router/router.h"
#include "router/stream_event.h"

namespace corvane::router {
class DialectStream;
}

namespace corvane::router::chat_stream {

// Items decoded and not yet handed to the channel before reading pauses.
inline constexpr std::size_t kLookahead = 64;

struct PumpInput {
  settings::EndpointKind upstream = settings::EndpointKind::OpenRouter;
  // The accepted reply; its body is the event stream.
  net::Response reply;
  std::string call_id;
  std::string actor;
  events::WriterHandle writer;
  async::Sender<ChatStreamEntry> sender;
  async::CancellationToken token;
  // The balance reading of the reply's headers (openai_plan only; Router::report_plan_usage).
  std::optional<std::uint64_t> plan_reading;
  std::shared_ptr<PlanUsageObserver> usage_sink;
  std::expected<OpenRouterClient, RouterError> cost_env;
  std::optional<Router::XaiPlanHandles> xai_handles;
};

// The dialect parser for `upstream` over `reply`: chat completions for openrouter, Responses for the
// ChatGPT (rate-limit events to `usage_sink`) and xAI plans, the Kimi flavour of chat completions,
// Anthropic-style messages for MiniMax.
std::unique_ptr<DialectStream> make_decoder(settings::EndpointKind upstream, net::Response reply,
                                            async::CancellationToken token,
                                            std::shared_ptr<PlanUsageObserver> usage_sink);

// The pump's whole life; starts with make_decoder and ends after the cost step.
asio::awaitable<void> pump(PumpInput input);

// pump() as a detached task on `ex`.
void start(const asio::any_io_executor& ex, PumpInput input);

// Appends llm.call.failed {call_id, the error's short text, its retryable class} under `actor`.
// Logs nothing.
asio::awaitable<events::AppendResult> record_failed(events::WriterHandle writer, std::string call_id,
                                                    std::string actor, RouterError error);

// A parser's event as the caller's item: ActivityTick becomes Progress, a tool-call piece
// ToolCallStarted, a finish code its reason (none read as Error).
StreamItem to_item(StreamEvent event);
StreamItem to_item(AssembledToolCall call);
events::FinishReason finish_reason(std::uint8_t code);

}  // namespace corvane::router::chat_stream
