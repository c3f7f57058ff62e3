#pragma once
// What a dialect stream parser hands the router's stream loop, one item at a time, and what it keeps
// for the loop's end-of-stream questions.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::router {

// The tokens and cost of one call as the upstream reported them.
struct CallUsage {
  std::optional<std::uint64_t> cost_usd_micros;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  friend bool operator==(const CallUsage&, const CallUsage&) = default;
};

// A tool call put together from its streamed pieces; `index` is its position in the reply.
struct AssembledToolCall {
  std::string id;
  std::string name;
  nlohmann::json args;
  std::uint64_t index = 0;
  friend bool operator==(const AssembledToolCall&, const AssembledToolCall&) = default;
};

// Finish codes: the events::FinishReason order, and kFinishNone while no reason has arrived.
inline constexpr std::uint8_t kFinishStop = 0;
inline constexpr std::uint8_t kFinishLength = 1;
inline constexpr std::uint8_t kFinishToolCalls = 2;
inline constexpr std::uint8_t kFinishContentFilter = 3;
inline constexpr std::uint8_t kFinishError = 4;
inline constexpr std::uint8_t kFinishNone = 5;

struct StreamEvent {
  struct ReasoningDelta {
    std::string text;
    bool summary = false;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
  };
  // The reasoning items of the reply to keep for replay: a JSON array.
  struct ReasoningDetails {
    nlohmann::json items;
    friend bool operator==(const ReasoningDetails&, const ReasoningDetails&) = default;
  };
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  // One piece of a streamed tool call: the id as known so far, this piece's name and arguments text.
  struct ToolCallDelta {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
    std::uint64_t index = 0;
    friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
  };
  struct Usage {
    CallUsage usage;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct Finished {
    std::uint8_t code = kFinishNone;
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  // Bytes arrived but made no event: the upstream is alive.
  struct ActivityTick {
    friend bool operator==(const ActivityTick&, const ActivityTick&) = default;
  };

  using Variant = std::variant<ReasoningDelta, ReasoningDetails, TextDelta, ToolCallDelta, Usage, Finished, ActivityTick>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  StreamEvent(V&& v) : v(std::forward<V>(v)) {}  // NOLINT: an event is its variant
  StreamEvent() : v(ActivityTick{}) {}

  Variant v;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

}  // namespace corvane::router
