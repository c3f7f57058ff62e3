#include "router/anthropic_messages_stream.h"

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
using json_access::count_capped;
using json_access::member;
using json_access::string_member;

constexpr std::string_view kLogTarget = "corvane_router::dialect::anthropic_messages::sse";

void overwrite_count(std::uint32_t& count, const nlohmann::json* v) {
  if (as_unsigned(v)) count = count_capped(v);
}

}  // namespace

AnthropicMessagesStream::AnthropicMessagesStream(net::SseSource source, async::CancellationToken token)
    : DialectStream(std::move(source), std::move(token), Texts{"messages SSE decode: ", "messages stream frame is not JSON: "}) {}

std::unique_ptr<AnthropicMessagesStream> AnthropicMessagesStream::make(net::Response response, async::CancellationToken token) {
  return std::make_unique<AnthropicMessagesStream>(net::SseSource::open(std::move(response), kSseBufferCap), std::move(token));
}

void AnthropicMessagesStream::merge_usage(const nlohmann::json* usage) {
  if (!usage_) usage_.emplace();
  overwrite_count(usage_->prompt_tokens, member(usage, "input_tokens"));
  overwrite_count(usage_->completion_tokens, member(usage, "output_tokens"));
  overwrite_count(usage_->cached_tokens, member(usage, "cache_read_input_tokens"));
  overwrite_count(usage_->cache_write_tokens, member(usage, "cache_creation_input_tokens"));
}

std::expected<void, RouterError> AnthropicMessagesStream::handle(const nlohmann::json& doc) {
  const auto type = string_member(doc, "type");
  if (!type) return {};
  if (*type == "error") {
    const auto* error = member(doc, "error");
    std::string text(string_member(error, "message").value_or("the endpoint reported the generation failed"));
    const auto error_type = string_member(error, "type").value_or("");
    if (!error_type.empty()) text += " (" + std::string(error_type) + ")";
    if (ascii::to_lower(error_type).find("overload") != std::string::npos)
      return std::unexpected(RouterError::Overloaded{std::move(text)});
    return std::unexpected(RouterError::GenerationFailed{std::move(text)});
  }
  if (*type == "message_start") {
    merge_usage(member(member(doc, "message"), "usage"));
  } else if (*type == "message_delta") {
    if (const auto* usage = member(doc, "usage")) merge_usage(usage);
    if (auto reason = string_member(member(doc, "delta"), "stop_reason")) {
      if (*reason == "end_turn" || *reason == "pause_turn" || *reason == "stop_sequence") {
        finish_code_ = kFinishStop;
      } else if (*reason == "max_tokens") {
        finish_code_ = kFinishLength;
      } else if (*reason == "tool_use") {
        finish_code_ = kFinishToolCalls;
      } else if (*reason == "refusal") {
        finish_code_ = kFinishContentFilter;
      } else {
        log::warn(kLogTarget, "messages stream stopped for an unfamiliar reason", {{"reason", *reason}});
        finish_code_ = kFinishStop;
      }
    }
  } else if (*type == "message_stop") {
    saw_terminator_ = true;
    if (!usage_) usage_.emplace();
    if (finish_code_ == kFinishNone) finish_code_ = tool_use_seen_ ? kFinishToolCalls : kFinishStop;
    pending_.emplace_back(StreamEvent::Finished{finish_code_});
    pending_.emplace_back(StreamEvent::Usage{*usage_});
  } else if (*type == "content_block_start") {
    block_start(doc);
  } else if (*type == "content_block_delta") {
    block_delta(doc);
  } else if (*type == "content_block_stop") {
    block_stop(doc);
  }
  return {};
}

void AnthropicMessagesStream::block_start(const nlohmann::json& doc) {
  const auto index = as_unsigned(member(doc, "index"));
  const auto* block = member(doc, "content_block");
  if (!index || block == nullptr || !block->is_object()) return;
  const auto type = string_member(block, "type").value_or("");
  if (type == "text") {
    blocks_[*index] = Text{};
  } else if (type == "thinking") {
    blocks_[*index] = Thinking{std::string(string_member(block, "thinking").value_or("")), {}};
  } else if (type == "redacted_thinking") {
    blocks_[*index] = Redacted{*block};
  } else if (type == "tool_use") {
    tool_use_seen_ = true;
    tool_order_.push_back(*index);
    ToolUse tool;
    tool.id = std::string(string_member(block, "id").value_or(""));
    tool.name = std::string(string_member(block, "name").value_or(""));
    if (const auto* input = member(block, "input")) tool.input = *input;
    StreamEvent::ToolCallDelta piece;
    piece.index = *index;
    if (!tool.id.empty()) piece.id = tool.id;
    if (!tool.name.empty()) piece.name = tool.name;
    blocks_[*index] = std::move(tool);
    pending_.emplace_back(std::move(piece));
  } else {
    blocks_[*index] = Other{};
  }
}

void AnthropicMessagesStream::block_delta(const nlohmann::json& doc) {
  const auto index = as_unsigned(member(doc, "index"));
  const auto* delta = member(doc, "delta");
  if (!index || delta == nullptr || !delta->is_object()) return;
  auto it = blocks_.find(*index);
  auto* thinking = it == blocks_.end() ? nullptr : std::get_if<Thinking>(&it->second);
  auto* tool = it == blocks_.end() ? nullptr : std::get_if<ToolUse>(&it->second);
  const auto type = string_member(delta, "type").value_or("");
  if (type == "text_delta") {
    if (auto text = string_member(delta, "text"); text && !text->empty())
      pending_.emplace_back(StreamEvent::TextDelta{std::string(*text)});
  } else if (type == "thinking_delta") {
    if (auto text = string_member(delta, "thinking"); text && !text->empty()) {
      if (thinking != nullptr) thinking->text += *text;
      pending_.emplace_back(StreamEvent::ReasoningDelta{std::string(*text), false});
    }
  } else if (type == "signature_delta") {
    if (auto sig = string_member(delta, "signature"); sig && thinking != nullptr) thinking->signature += *sig;
  } else if (type == "input_json_delta") {
    if (auto part = string_member(delta, "partial_json")) {
      if (tool != nullptr) tool->arguments += *part;
      if (!part->empty()) {
        StreamEvent::ToolCallDelta piece;
        piece.index = *index;
        piece.arguments = std::string(*part);
        pending_.emplace_back(std::move(piece));
      }
    }
  }
}

void AnthropicMessagesStream::block_stop(const nlohmann::json& doc) {
  const auto index = as_unsigned(member(doc, "index"));
  if (!index) return;
  auto it = blocks_.find(*index);
  if (it == blocks_.end()) return;
  if (const auto* thinking = std::get_if<Thinking>(&it->second)) {
    items_.push_back({{"signature", thinking->signature}, {"thinking", thinking->text}, {"type", "thinking"}});
  } else if (const auto* redacted = std::get_if<Redacted>(&it->second)) {
    items_.push_back(redacted->block);
  }
}

std::expected<std::vector<AssembledToolCall>, RouterError> AnthropicMessagesStream::take_tool_calls() {
  auto order = std::exchange(tool_order_, {});
  auto blocks = std::exchange(blocks_, {});
  std::vector<AssembledToolCall> calls;
  for (const auto index : order) {
    auto node = blocks.extract(index);
    if (node.empty()) continue;
    auto* tool = std::get_if<ToolUse>(&node.mapped());
    if (tool == nullptr) continue;
    if (tool->id.empty()) {
      return std::unexpected(
          RouterError::ParseError{"messages tool_use block at index " + std::to_string(index) + " never carried an id"});
    }
    if (tool->name.empty())
      return std::unexpected(RouterError::ParseError{"messages tool_use block " + tool->id + " never carried a name"});
    nlohmann::json args;
    if (utf8::trim_white_space(tool->arguments).empty()) {
      args = tool->input.is_object() ? std::move(tool->input) : nlohmann::json::object();
    } else {
      auto parsed = json::parse_document(tool->arguments);
      if (!parsed) return std::unexpected(RouterError::InvalidToolCallArgs{index, tool->name, parsed.error().message()});
      args = std::move(*parsed);
    }
    calls.push_back(AssembledToolCall{std::move(tool->id), std::move(tool->name), std::move(args), index});
  }
  return calls;
}

std::optional<StreamEvent> AnthropicMessagesStream::take_reasoning_details() {
  if (items_.empty()) return std::nullopt;
  return StreamEvent{StreamEvent::ReasoningDetails{std::exchange(items_, nlohmann::json::array())}};
}

}  // namespace corvane::router
