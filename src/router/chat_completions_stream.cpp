#include "router/chat_completions_stream.h"

#include <utility>

#include "base/json/roads.h"
#include "base/log/log.h"
#include "net/client.h"
#include "router/generation.h"
#include "router/json_access.h"

namespace corvane::router {

namespace {

using json_access::as_string;
using json_access::as_unsigned;
using json_access::count_capped;
using json_access::member;
using json_access::string_member;

constexpr std::string_view kLogTarget = "corvane_router::sse";

std::uint8_t finish_code_of(std::string_view reason) {
  if (reason == "stop") return kFinishStop;
  if (reason == "length") return kFinishLength;
  if (reason == "tool_calls") return kFinishToolCalls;
  if (reason == "content_filter") return kFinishContentFilter;
  return kFinishError;
}

bool is_present_text(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return false;
  return !(v->is_string() && v->get_ref<const std::string&>().empty());
}

// Appends `piece` to `slot` unless it repeats the slot's whole value: some upstreams send a call's id
// (and name) again in every piece, and a doubled id would be refused on the next request.
bool append_piece(std::string& slot, std::string_view piece) {
  if (!piece.empty() && slot == piece) return false;
  slot += piece;
  return true;
}

}  // namespace

std::expected<CallUsage, RouterError> read_chat_usage(const nlohmann::json& u) {
  CallUsage usage;
  if (!u.is_object()) return usage;
  if (const auto* cost = member(u, "cost"); cost != nullptr && cost->is_number()) {
    auto micros = generation::cost_usd_micros(cost->get<double>());
    if (!micros) {
      return std::unexpected(RouterError::ParseError{micros.error() == generation::CostError::invalid
                                                         ? "invalid usage.cost"
                                                         : "usage.cost overflow"});
    }
    usage.cost_usd_micros = *micros;
  }
  usage.prompt_tokens = count_capped(member(u, "prompt_tokens"));
  usage.completion_tokens = count_capped(member(u, "completion_tokens"));
  usage.reasoning_tokens = count_capped(member(member(u, "completion_tokens_details"), "reasoning_tokens"));
  const auto* prompt_details = member(u, "prompt_tokens_details");
  usage.cache_write_tokens = count_capped(member(prompt_details, "cache_write_tokens"));
  const auto* nested_cached = member(prompt_details, "cached_tokens");
  if (auto n = as_unsigned(nested_cached); n && *n != 0) {
    usage.cached_tokens = count_capped(nested_cached);
  } else {
    usage.cached_tokens = count_capped(member(u, "cached_tokens"));
  }
  return usage;
}

ChatCompletionsStream::ChatCompletionsStream(Flavour flavour, net::SseSource source, async::CancellationToken token)
    : DialectStream(std::move(source), std::move(token), Texts{"SSE decode: ", "SSE data JSON: "}), flavour_(flavour) {}

std::unique_ptr<ChatCompletionsStream> ChatCompletionsStream::new_openrouter(net::Response response,
                                                                             async::CancellationToken token) {
  return std::make_unique<ChatCompletionsStream>(Flavour::OpenRouter, net::SseSource::open(std::move(response), kSseBufferCap),
                                                 std::move(token));
}

std::unique_ptr<ChatCompletionsStream> ChatCompletionsStream::new_kimi(net::Response response,
                                                                       async::CancellationToken token) {
  return std::make_unique<ChatCompletionsStream>(Flavour::Kimi, net::SseSource::open(std::move(response), kSseBufferCap),
                                                 std::move(token));
}

bool ChatCompletionsStream::take_terminator(std::string_view data) {
  if (data != "[DONE]") return false;
  saw_terminator_ = true;
  pending_.emplace_back(StreamEvent::Finished{finish_code_ == kFinishNone ? kFinishError : finish_code_});
  if (usage_) pending_.emplace_back(StreamEvent::Usage{*usage_});
  return true;
}

std::expected<void, RouterError> ChatCompletionsStream::handle(const nlohmann::json& chunk) {
  if (auto id = string_member(chunk, "id"); id && !id->empty()) {
    if (auto valid = generation::validate_generation_id(*id); valid) {
      generation_id_ = std::string(*id);
    } else {
      log::warn(kLogTarget, "ignoring malformed OpenRouter generation id", {{"error", valid.error().message()}});
    }
  }
  const auto* top_usage = member(chunk, "usage");
  const bool has_top_usage = top_usage != nullptr && !top_usage->is_null();
  if (has_top_usage) {
    auto u = read_chat_usage(*top_usage);
    if (!u) return std::unexpected(std::move(u.error()));
    usage_ = *u;
  }
  const auto* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
  const auto& choice = (*choices)[0];
  if (!has_top_usage) {
    if (const auto* u = member(choice, "usage"); u != nullptr && !u->is_null()) {
      auto read = read_chat_usage(*u);
      if (!read) return std::unexpected(std::move(read.error()));
      usage_ = *read;
    }
  }
  if (auto reason = string_member(choice, "finish_reason"); reason && !reason->empty() && *reason != "null")
    finish_code_ = finish_code_of(*reason);
  const auto* delta = member(choice, "delta");
  if (delta == nullptr) return {};

  const auto* reasoning_content = member(delta, "reasoning_content");
  if (auto text = as_string(reasoning_content)) {
    if (!reasoning_content_) reasoning_content_.emplace();
    *reasoning_content_ += *text;
  }
  if (const auto* details = member(delta, "reasoning_details"); details != nullptr && details->is_array() && !details->empty()) {
    for (const auto& element : *details) reasoning_detail(element);
  } else {
    const auto* reasoning = member(delta, "reasoning");
    if (reasoning == nullptr) reasoning = reasoning_content;
    if (auto text = as_string(reasoning); text && !text->empty())
      pending_.emplace_back(StreamEvent::ReasoningDelta{std::string(*text), false});
  }
  if (auto content = string_member(delta, "content"); content && !content->empty())
    pending_.emplace_back(StreamEvent::TextDelta{std::string(*content)});
  if (const auto* calls = member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const auto& element : *calls) {
      if (auto piece = tool_call_piece(element); !piece) return piece;
    }
  }
  return {};
}

void ChatCompletionsStream::reasoning_detail(const nlohmann::json& element) {
  const auto type = string_member(element, "type");
  if (element.is_object()) {
    const bool merge = type == "reasoning.text" && !details_.empty() &&
                       string_member(details_.back(), "type") == std::optional<std::string_view>("reasoning.text");
    if (merge) {
      auto& last = details_.back();
      if (auto text = string_member(element, "text")) {
        auto it = last.find("text");
        if (it != last.end() && it->is_string()) {
          it->get_ref<std::string&>() += *text;
        } else {
          last["text"] = std::string(*text);
        }
      }
      for (const char* key : {"signature", "format"}) {
        if (!is_present_text(member(last, key)) && is_present_text(member(element, key))) last[key] = element[key];
      }
    } else {
      details_.push_back(element);
    }
  }
  std::optional<std::string_view> shown;
  if (type == "reasoning.summary") shown = string_member(element, "summary");
  if (type == "reasoning.text") shown = string_member(element, "text");
  if (shown && !shown->empty()) pending_.emplace_back(StreamEvent::ReasoningDelta{std::string(*shown), false});
}

std::expected<void, RouterError> ChatCompletionsStream::tool_call_piece(const nlohmann::json& element) {
  std::uint64_t index = 0;
  if (auto given = as_unsigned(member(element, "index"))) {
    index = *given;
  } else if (slots_.size() == 1) {
    index = slots_.begin()->first;
  } else if (slots_.size() > 1) {
    return std::unexpected(RouterError::ParseError{"tool_calls delta omitted `index` with multiple in-flight calls"});
  }
  auto& slot = slots_[index];
  if (auto id = string_member(element, "id")) {
    if (!slot.id) slot.id.emplace();
    append_piece(*slot.id, *id);
  }
  StreamEvent::ToolCallDelta delta;
  delta.index = index;
  const auto* function = member(element, "function");
  if (auto name = string_member(function, "name")) {
    if (append_piece(slot.name, *name)) delta.name = std::string(*name);
  }
  if (auto args = string_member(function, "arguments")) {
    slot.arguments += *args;
    delta.arguments = std::string(*args);
  }
  delta.id = slot.id;
  pending_.emplace_back(std::move(delta));
  return {};
}

std::optional<std::string> ChatCompletionsStream::generation_id() {
  if (flavour_ == Flavour::Kimi) return std::nullopt;
  return std::exchange(generation_id_, std::nullopt);
}

std::expected<std::vector<AssembledToolCall>, RouterError> ChatCompletionsStream::take_tool_calls() {
  auto slots = std::exchange(slots_, {});
  std::vector<AssembledToolCall> calls;
  calls.reserve(slots.size());
  for (auto& [index, slot] : slots) {
    if (!slot.id)
      return std::unexpected(RouterError::ParseError{"tool call " + std::to_string(index) + " missing id at stream end"});
    if (slot.name.empty())
      return std::unexpected(RouterError::ParseError{"tool call " + std::to_string(index) + " missing name at stream end"});
    nlohmann::json args = nlohmann::json::object();
    if (!slot.arguments.empty()) {
      auto parsed = json::parse_document(slot.arguments);
      if (!parsed) return std::unexpected(RouterError::InvalidToolCallArgs{index, slot.name, parsed.error().message()});
      args = std::move(*parsed);
    }
    calls.push_back(AssembledToolCall{std::move(*slot.id), std::move(slot.name), std::move(args), index});
  }
  return calls;
}

std::optional<StreamEvent> ChatCompletionsStream::take_reasoning_details() {
  if (flavour_ == Flavour::Kimi) {
    if (!reasoning_content_) return std::nullopt;
    nlohmann::json item = {{"text", std::move(*reasoning_content_)}, {"type", "reasoning_content"}};
    reasoning_content_.reset();
    return StreamEvent{StreamEvent::ReasoningDetails{nlohmann::json::array({std::move(item)})}};
  }
  if (details_.empty()) return std::nullopt;
  return StreamEvent{StreamEvent::ReasoningDetails{std::exchange(details_, nlohmann::json::array())}};
}

}  // namespace corvane::router
