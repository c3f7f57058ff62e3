#pragma once
// What a streamed model call hands its caller: StreamItems in the order the upstream produced them,
// possibly one RouterError as the last entry, then the end of the stream.
//
//   auto opened = co_await router.stream_chat(role, binding, std::move(request), project);
//   if (!opened) ...;                                   // refused before anything streamed
//   ChatStream stream = std::move(*opened);
//   for (;;) {
//     auto entry = co_await stream.next();              // none: the stream is over
//     if (!entry) break;
//     if (!*entry) ... entry->error() ...;              // always the last entry
//     else std::visit(..., (*entry)->v);
//   }
//
// Dropping the ChatStream stops the call (recorded as cancelled while it still streamed) and gives its
// "chat" permit back; cancel() stops it too but keeps the permit until the stream is dropped.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/async/cancellation.h"
#include "base/async/channel.h"
#include "base/async/semaphore.h"
#include "events/enums.h"
#include "router/router_error.h"

namespace corvane::router {

struct StreamItem {
  // Reasoning text; `headline` marks a summary of the reasoning rather than the reasoning itself.
  struct Thinking {
    std::string text;
    bool headline = false;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  // The reply's reasoning items to keep for the next turn (a JSON array).
  struct ReasoningDetails {
    nlohmann::json details;
    friend bool operator==(const ReasoningDetails&, const ReasoningDetails&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // A tool call is being streamed; the complete call follows as ToolCall at the end of the stream.
  struct ToolCallStarted {
    std::string call_id;
    std::string tool_name;
    std::optional<std::string> partial_args;
    friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
  };
  struct ToolCall {
    std::string call_id;
    std::string tool_name;
    nlohmann::json args;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct Usage {
    std::optional<std::uint64_t> cost_usd_micros;
    std::optional<std::uint64_t> plan_credits_micros;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t reasoning_tokens = 0;
    std::uint32_t cached_tokens = 0;
    std::uint32_t cache_write_tokens = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct Finish {
    events::FinishReason reason = events::FinishReason::Stop;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  // Bytes arrived that made no item: the upstream is still working.
  struct Progress {
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  using Variant = std::variant<Thinking, ReasoningDetails, Text, ToolCallStarted, ToolCall, Usage, Finish, Progress>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  StreamItem(V&& v) : v(std::forward<V>(v)) {}  // NOLINT: an item is its variant
  StreamItem() : v(Progress{}) {}

  Variant v;
  friend bool operator==(const StreamItem&, const StreamItem&) = default;
};

// One entry of a chat stream: an item, or the error that ends the call.
using ChatStreamEntry = std::expected<StreamItem, RouterError>;

class ChatStream {
 public:
  // Entries the channel holds before the pump waits for the reader.
  static constexpr std::size_t kChannelCapacity = 16;

  ChatStream(async::Receiver<ChatStreamEntry> receiver, async::CancellationToken token,
             async::SemaphorePermit permit)
      : receiver_(std::move(receiver)), token_(std::move(token)), permit_(std::move(permit)) {}
  ChatStream(ChatStream&&) noexcept = default;
  ChatStream& operator=(ChatStream&&) noexcept = default;

  // The next entry; none once the stream is over (everything was delivered), or when this wait was
  // cancelled. One wait at a time.
  asio::awaitable<std::optional<ChatStreamEntry>> next();

  // Stops the call: the pump records it cancelled unless it has already finished reading.
  void cancel() const { token_.cancel(); }
  const async::CancellationToken& token() const { return token_; }
  async::Receiver<ChatStreamEntry>& receiver() { return receiver_; }

 private:
  async::Receiver<ChatStreamEntry> receiver_;
  async::CancellationToken token_;
  async::SemaphorePermit permit_;
};

}  // namespace corvane::router
