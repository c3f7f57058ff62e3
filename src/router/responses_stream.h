#pragma once
// The streamed reply of the Responses dialect (the ChatGPT and xAI plans). The payload's "type" decides
// what an event means; the SSE event name plays no part. Terminal events are "response.completed" and
// "response.incomplete"; "response.failed" ends the stream with Overloaded or GenerationFailed.
//
// Failures of the next-event operation: Network (transport); ParseError "responses SSE decode: ...", the
// shared limits, "responses stream frame is not JSON: ..."; the failed response's error.
// take_tool_calls: ParseError "responses tool call at output_index N never carried a call_id",
// "responses tool call <id> never carried a name", or InvalidToolCallArgs.
#include <functional>
#include <map>
#include <memory>

#include "router/dialect_stream.h"
#include "router/rate_limits.h"

namespace corvane::net {
class Response;
}

namespace corvane::router {

// Where the ChatGPT plan's "codex.rate_limits" snapshots go (the plan's usage observer). Called on the
// task that polls the stream.
using RateLimitSink = std::function<void(RateLimitSnapshot)>;

class ResponsesStream final : public DialectStream {
 public:
  // Over an accepted reply; `token` is a child of the call's token; `sink` only for the ChatGPT plan
  // when the router has an observer.
  static std::unique_ptr<ResponsesStream> make(net::Response response, async::CancellationToken token,
                                               RateLimitSink sink = nullptr);
  ResponsesStream(net::SseSource source, async::CancellationToken token, RateLimitSink sink = nullptr);

  std::expected<std::vector<AssembledToolCall>, RouterError> take_tool_calls() override;
  std::optional<StreamEvent> take_reasoning_details() override;
  std::string_view terminator() const override { return "response.completed"; }

 private:
  struct ToolCallSlot {
    std::string name;
    std::string arguments;
    std::optional<std::string> call_id;
  };

  std::expected<void, RouterError> handle(const nlohmann::json& doc) override;
  void item(const nlohmann::json& doc, bool done);
  void terminal(const nlohmann::json& doc, bool completed);

  RateLimitSink sink_;
  bool summary_seen_ = false;
  std::uint64_t summary_output_ = 0;
  std::uint64_t summary_index_ = 0;
  nlohmann::json items_ = nlohmann::json::array();
  std::map<std::uint64_t, ToolCallSlot> slots_;
  bool function_call_seen_ = false;
};

}  // namespace corvane::router
