#pragma once
// The streamed reply of the Anthropic-style messages dialect (the MiniMax plan). Content blocks are kept
// by index: thinking blocks (text and signature) and redacted ones become the reasoning items to keep,
// tool use blocks become tool calls. The terminal event is "message_stop".
//
// Failures of the next-event operation: Network (transport); ParseError "messages SSE decode: ...", the
// shared limits, "messages stream frame is not JSON: ..."; an "error" event as Overloaded or
// GenerationFailed. take_tool_calls: ParseError "messages tool_use block at index N never carried an id",
// "messages tool_use block <id> never carried a name", or InvalidToolCallArgs.
#include <map>
#include <memory>
#include <variant>

#include "router/dialect_stream.h"

namespace corvane::net {
class Response;
}

namespace corvane::router {

class AnthropicMessagesStream final : public DialectStream {
 public:
  // Over an accepted reply; `token` is a child of the call's token.
  static std::unique_ptr<AnthropicMessagesStream> make(net::Response response, async::CancellationToken token);
  AnthropicMessagesStream(net::SseSource source, async::CancellationToken token);

  std::expected<std::vector<AssembledToolCall>, RouterError> take_tool_calls() override;
  std::optional<StreamEvent> take_reasoning_details() override;
  std::string_view terminator() const override { return "message_stop"; }

 private:
  struct Text {};
  struct Thinking {
    std::string text;
    std::string signature;
  };
  struct Redacted {
    nlohmann::json block;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::string arguments;
    nlohmann::json input;  // the start event's "input", null when absent
  };
  struct Other {};
  using Block = std::variant<Text, Thinking, Redacted, ToolUse, Other>;

  std::expected<void, RouterError> handle(const nlohmann::json& doc) override;
  void merge_usage(const nlohmann::json* usage);
  void block_start(const nlohmann::json& doc);
  void block_delta(const nlohmann::json& doc);
  void block_stop(const nlohmann::json& doc);

  nlohmann::json items_ = nlohmann::json::array();
  std::vector<std::uint64_t> tool_order_;
  std::map<std::uint64_t, Block> blocks_;
  bool tool_use_seen_ = false;
};

}  // namespace corvane::router
