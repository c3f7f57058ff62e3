#include "router/responses_stream.h"

#include <utility>

#include "base/ascii.h"
#include "base/json/roads.h"
#include "base/log/log.h"
#include "base/utf8.h"
#include "net/client.h"
#include "router/json_access.h"

namespace corvane::router {

namespace {

using json_access::as_unsigned;
using json_access::member;
using json_access::string_member;

constexpr std::string_view kLogTarget = "corvane_router::dialect::responses::sse";

// A count of the Responses usage: a non-negative integer below 2^32, else 0.
std::uint32_t count_below_2_32(const nlohmann::json* v) {
  const auto u = as_unsigned(v);
  return u && *u <= UINT32_MAX ? static_cast<std::uint32_t>(*u) : 0;
}

CallUsage read_usage(const nlohmann::json* usage) {
  CallUsage out;
  out.prompt_tokens = count_below_2_32(member(usage, "input_tokens"));
  out.completion_tokens = count_below_2_32(member(usage, "output_tokens"));
  out.reasoning_tokens = count_below_2_32(member(member(usage, "output_tokens_details"), "reasoning_tokens"));
  const auto* input_details = member(usage, "input_tokens_details");
  out.cached_tokens = count_below_2_32(member(input_details, "cached_tokens"));
  out.cache_write_tokens = count_below_2_32(member(input_details, "cache_write_tokens"));
  return out;
}

}  // namespace

ResponsesStream::ResponsesStream(net::SseSource source, async::CancellationToken token, RateLimitSink sink)
    : DialectStream(std::move(source), std::move(token), Texts{"responses SSE decode: ", "responses stream frame is not JSON: "}),
      sink_(std::move(sink)) {}

std::unique_ptr<ResponsesStream> ResponsesStream::make(net::Response response, async::CancellationToken token,
                                                       RateLimitSink sink) {
  return std::make_unique<ResponsesStream>(net::SseSource::open(std::move(response), kSseBufferCap), std::move(token),
                                           std::move(sink));
}

std::expected<void, RouterError> ResponsesStream::handle(const nlohmann::json& doc) {
  const auto type = string_member(doc, "type");
  if (!type) return {};
  if (*type == "response.output_text.delta") {
    if (auto delta = string_member(doc, "delta"); delta && !delta->empty())
      pending_.emplace_back(StreamEvent::TextDelta{std::string(*delta)});
  } else if (*type == "response.reasoning_summary_text.delta") {
    if (auto delta = string_member(doc, "delta"); delta && !delta->empty()) {
      const auto output = as_unsigned(member(doc, "output_index")).value_or(0);
      const auto index = as_unsigned(member(doc, "summary_index")).value_or(0);
      if (summary_seen_ && (output != summary_output_ || index != summary_index_))
        pending_.emplace_back(StreamEvent::ReasoningDelta{"\n\n", true});
      summary_seen_ = true;
      summary_output_ = output;
      summary_index_ = index;
      pending_.emplace_back(StreamEvent::ReasoningDelta{std::string(*delta), true});
    }
  } else if (*type == "response.output_item.added") {
    item(doc, false);
  } else if (*type == "response.output_item.done") {
    item(doc, true);
  } else if (*type == "response.function_call_arguments.delta") {
    auto index = as_unsigned(member(doc, "output_index"));
    auto delta = string_member(doc, "delta");
    if (index && delta) {
      slots_[*index].arguments += *delta;
      StreamEvent::ToolCallDelta piece;
      piece.index = *index;
      piece.arguments = std::string(*delta);
      pending_.emplace_back(std::move(piece));
    }
  } else if (*type == "response.completed") {
    terminal(doc, true);
  } else if (*type == "response.incomplete") {
    terminal(doc, false);
  } else if (*type == "response.failed") {
    const auto* error = member(member(doc, "response"), "error");
    std::string detail(string_member(error, "message").value_or("the endpoint reported the generation failed"));
    const auto code = string_member(error, "code").value_or("");
    if (!code.empty()) detail += " (" + std::string(code) + ")";
    if (ascii::to_lower(code).find("overload") != std::string::npos)
      return std::unexpected(RouterError::Overloaded{std::move(detail)});
    return std::unexpected(RouterError::GenerationFailed{std::move(detail)});
  } else if (*type == "codex.rate_limits") {
    if (sink_) {
      if (auto snapshot = rate_limits::from_stream_event(doc)) sink_(std::move(*snapshot));
    }
  }
  return {};
}

void ResponsesStream::item(const nlohmann::json& doc, bool done) {
  const auto* item = member(doc, "item");
  const auto type = string_member(item, "type");
  if (!type) return;
  if (*type == "reasoning") {
    if (done) items_.push_back(*item);
    return;
  }
  if (*type != "function_call") return;
  const auto index = as_unsigned(member(doc, "output_index"));
  if (!index) return;
  function_call_seen_ = true;
  auto& slot = slots_[*index];
  if (auto call_id = string_member(item, "call_id")) slot.call_id = std::string(*call_id);
  if (auto name = string_member(item, "name"); name && !name->empty()) slot.name = std::string(*name);
  if (!done) return;
  if (auto args = string_member(item, "arguments")) slot.arguments = std::string(*args);
  if (slot.call_id) {
    StreamEvent::ToolCallDelta piece;
    piece.index = *index;
    piece.id = slot.call_id;
    piece.name = slot.name;
    pending_.emplace_back(std::move(piece));
  }
}

void ResponsesStream::terminal(const nlohmann::json& doc, bool completed) {
  saw_terminator_ = true;
  const auto* response = member(doc, "response");
  usage_ = read_usage(member(response, "usage"));
  if (completed) {
    finish_code_ = function_call_seen_ ? kFinishToolCalls : kFinishStop;
  } else {
    const auto reason = string_member(member(response, "incomplete_details"), "reason");
    if (reason == std::optional<std::string_view>("max_output_tokens")) {
      finish_code_ = kFinishLength;
    } else if (reason == std::optional<std::string_view>("content_filter")) {
      finish_code_ = kFinishContentFilter;
    } else {
      log::warn(kLogTarget, "responses stream ended incomplete for an unfamiliar reason",
                {{"reason", reason ? *reason : std::string_view("unspecified")}});
      finish_code_ = kFinishLength;
    }
  }
  pending_.emplace_back(StreamEvent::Finished{finish_code_});
  pending_.emplace_back(StreamEvent::Usage{*usage_});
}

std::expected<std::vector<AssembledToolCall>, RouterError> ResponsesStream::take_tool_calls() {
  auto slots = std::exchange(slots_, {});
  std::vector<AssembledToolCall> calls;
  for (auto& [index, slot] : slots) {
    if (!slot.call_id) {
      return std::unexpected(RouterError::ParseError{"responses tool call at output_index " + std::to_string(index) +
                                                     " never carried a call_id"});
    }
    if (slot.name.empty())
      return std::unexpected(RouterError::ParseError{"responses tool call " + *slot.call_id + " never carried a name"});
    nlohmann::json args = nlohmann::json::object();
    if (!utf8::trim_white_space(slot.arguments).empty()) {
      auto parsed = json::parse_document(slot.arguments);
      if (!parsed) return std::unexpected(RouterError::InvalidToolCallArgs{index, slot.name, parsed.error().message()});
      args = std::move(*parsed);
    }
    calls.push_back(AssembledToolCall{std::move(*slot.call_id), std::move(slot.name), std::move(args), index});
  }
  return calls;
}

std::optional<StreamEvent> ResponsesStream::take_reasoning_details() {
  if (items_.empty()) return std::nullopt;
  return StreamEvent{StreamEvent::ReasoningDetails{std::exchange(items_, nlohmann::json::array())}};
}

}  // namespace corvane::router
