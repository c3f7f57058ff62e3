#pragma once
// The streamed reply of a chat-completions request, in two flavours over one parsing routine: OpenRouter
// (its generation id feeds cost resolution; the reasoning details are kept for replay) and Kimi (no
// generation id; the "reasoning_content" text is kept for replay). Log target "corvane_router::sse".
//
// End-of-stream answers: saw_terminator is whether "[DONE]" arrived; finish_code stays kFinishNone until a
// finish reason arrives ("[DONE]" then reports Finished with kFinishError); tool calls come out in
// ascending index. Failures of the next-event operation:
//   transport: Network with the transport's text; other decode failures: ParseError "SSE decode: ...";
//   the limits ("SSE data line exceeds 262144 bytes", "SSE stream exceeds 1000000 data lines", "SSE
//   stream exceeds 16777216 bytes"); "SSE data JSON: ..."; "invalid usage.cost"; "usage.cost overflow";
//   "tool_calls delta omitted `index` with multiple in-flight calls".
#include <map>
#include <memory>

#include "router/dialect_stream.h"

namespace corvane::net {
class Response;
}

namespace corvane::router {

class ChatCompletionsStream final : public DialectStream {
 public:
  enum class Flavour : std::uint8_t { OpenRouter, Kimi };

  // Over an accepted reply; `token` is a child of the call's cancellation token.
  static std::unique_ptr<ChatCompletionsStream> new_openrouter(net::Response response, async::CancellationToken token);
  static std::unique_ptr<ChatCompletionsStream> new_kimi(net::Response response, async::CancellationToken token);
  // Over a source the caller feeds itself.
  ChatCompletionsStream(Flavour flavour, net::SseSource source, async::CancellationToken token);

  std::optional<std::string> generation_id() override;
  std::expected<std::vector<AssembledToolCall>, RouterError> take_tool_calls() override;
  std::optional<StreamEvent> take_reasoning_details() override;
  std::string_view terminator() const override { return "[DONE]"; }

 private:
  struct ToolCallSlot {
    std::string name;
    std::string arguments;
    std::optional<std::string> id;
  };

  bool take_terminator(std::string_view data) override;
  std::expected<void, RouterError> handle(const nlohmann::json& chunk) override;
  void reasoning_detail(const nlohmann::json& element);
  std::expected<void, RouterError> tool_call_piece(const nlohmann::json& element);

  Flavour flavour_;
  nlohmann::json details_ = nlohmann::json::array();
  std::optional<std::string> reasoning_content_;
  std::optional<std::string> generation_id_;
  std::map<std::uint64_t, ToolCallSlot> slots_;
};

// Reads a chat-completions "usage" value: a value that is not an object is a usage with no cost and all
// counts 0. Errors: ParseError "invalid usage.cost" or "usage.cost overflow".
std::expected<CallUsage, RouterError> read_chat_usage(const nlohmann::json& usage);

}  // namespace corvane::router
