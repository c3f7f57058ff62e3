#include "router/chat_body.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "router/dialect_writing.h"
#include "router/reasoning_replay.h"
#include "settings/document/model_binding.h"
#include "settings/endpoint_kind.h"
#include "settings/models.h"

namespace corvane::router {

namespace dialect {

std::expected<void, std::string> write_args_text(json::Writer& w, const nlohmann::json& args, std::string& scratch) {
  scratch.clear();
  json::Writer(scratch).value(args);
  if (!utf8::is_valid(scratch)) return std::unexpected(std::string("string is not valid UTF-8"));
  w.string(scratch);
  return {};
}

void write_chat_tools(json::Writer& w, const std::vector<ToolDefinition>& tools) {
  bool first = true;
  for (const ToolDefinition& t : tools) {
    if (!first) w.comma();
    first = false;
    w.raw(R"({"function":{"description":)");
    w.string(t.description);
    w.raw(R"(,"name":)");
    w.string(t.name);
    w.raw(R"(,"parameters":)");
    w.value(t.parameters);
    w.raw(R"(},"type":"function"})");
  }
}

std::expected<void, ArgsError> write_chat_tool_members(json::Writer& w, const ChatMessage& m, std::string& scratch) {
  if (m.tool_call_id) {
    w.raw(R"(,"tool_call_id":)");
    w.string(*m.tool_call_id);
  }
  if (!m.tool_calls.empty()) {
    w.raw(R"(,"tool_calls":[)");
    bool first = true;
    for (const ToolCall& call : m.tool_calls) {
      if (!first) w.comma();
      first = false;
      w.raw(R"({"function":{"arguments":)");
      if (auto r = write_args_text(w, call.args, scratch); !r) return std::unexpected(ArgsError{call.name, std::move(r.error())});
      w.raw(R"(,"name":)");
      w.string(call.name);
      w.raw(R"(},"id":)");
      w.string(call.id);
      w.raw(R"(,"type":"function"})");
    }
    w.end_array();
  }
  return {};
}

void write_without(json::Writer& w, const nlohmann::json& value, std::string_view drop_a, std::string_view drop_b) {
  if (!value.is_object()) return w.value(value);
  w.begin_object();
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == drop_a || it.key() == drop_b) continue;
    if (!first) w.comma();
    first = false;
    w.key(it.key());
    w.value(it.value());
  }
  w.end_object();
}

std::string_view role_name(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
    case ChatRole::Tool:
      return "tool";
  }
  return "user";
}

bool any_cache_block(const ChatRequest& request) {
  for (const ChatMessage& m : request.messages) {
    const auto* blocks = std::get_if<MessageContent::Blocks>(&m.content.v);
    if (blocks == nullptr) continue;
    for (const ContentBlock& b : blocks->blocks) {
      if (b.cache) return true;
    }
  }
  return false;
}

std::string content_text(const MessageContent& content) {
  if (const auto* text = std::get_if<MessageContent::Text>(&content.v)) return text->text;
  std::string out;
  bool first = true;
  for (const ContentBlock& b : std::get<MessageContent::Blocks>(content.v).blocks) {
    if (b.text.empty()) continue;
    if (!first) out += '\n';
    first = false;
    out += b.text;
  }
  return out;
}

std::vector<std::string> non_empty_block_texts(std::span<const ContentBlock> blocks) {
  std::vector<std::string> out;
  for (const ContentBlock& b : blocks) {
    if (!b.text.empty()) out.push_back(b.text);
  }
  return out;
}

std::vector<std::string> message_texts(std::span<const ChatMessage> messages) {
  std::vector<std::string> out;
  for (const ChatMessage& m : messages) {
    std::string text = content_text(m.content);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace dialect

namespace chat {

namespace {

using settings::EndpointKind;

void write_content(json::Writer& w, const ChatMessage& m, bool anthropic) {
  if (const auto* text = std::get_if<MessageContent::Text>(&m.content.v)) {
    if (text->text.empty() && !m.tool_calls.empty()) return w.null();
    return w.string(text->text);
  }
  w.begin_array();
  bool first = true;
  for (const ContentBlock& b : std::get<MessageContent::Blocks>(m.content.v).blocks) {
    if (!first) w.comma();
    first = false;
    w.begin_object();
    if (anthropic && b.cache) w.raw(R"("cache_control":{"type":"ephemeral"},)");
    w.key("text");
    w.string(b.text);
    w.raw(R"(,"type":"text"})");
  }
  w.end_array();
}

// The OpenRouter form of stored details, or nothing when the member is to be left out.
void write_reasoning_details(json::Writer& w, const nlohmann::json& details) {
  if (!details.is_array()) {
    w.raw(R"(,"reasoning_details":)");
    return w.value(details);
  }
  bool first = true;
  for (const nlohmann::json& element : details) {
    if (!dialect::may_replay_to(EndpointKind::OpenRouter, element)) continue;
    w.raw(first ? R"(,"reasoning_details":[)" : ",");
    first = false;
    w.value(element);
  }
  if (!first) w.end_array();
}

std::expected<void, std::string> write_message(json::Writer& w, const ChatMessage& m, bool anthropic,
                                               std::string& scratch) {
  w.raw(R"({"content":)");
  write_content(w, m, anthropic);
  if (m.reasoning_details) write_reasoning_details(w, *m.reasoning_details);
  w.raw(R"(,"role":)");
  w.string(dialect::role_name(m.role));
  if (auto r = dialect::write_chat_tool_members(w, m, scratch); !r) return std::unexpected(std::move(r.error().reason));
  w.end_object();
  return {};
}

}  // namespace

std::expected<void, RouterError> ensure_messages(const ChatRequest& request) {
  if (request.messages.empty()) return std::unexpected(RouterError::ConfigError{"chat request requires at least one message"});
  return {};
}

std::expected<std::string, RouterError> openrouter_body(const settings::ModelBinding& binding,
                                                        const ChatRequest& request, bool allow_fallbacks) {
  dialect::count_withheld(EndpointKind::OpenRouter, request.messages);
  const bool anthropic = settings::models::is_anthropic_model(binding.model);

  std::string body;
  json::Writer w(body);
  std::string scratch;
  w.begin_object();
  if (anthropic && !dialect::any_cache_block(request)) w.raw(R"("cache_control":{"type":"ephemeral"},)");
  if (request.max_tokens) {
    w.raw(R"("max_tokens":)");
    w.u64(*request.max_tokens);
    w.comma();
  }
  w.raw(R"("messages":[)");
  bool first = true;
  for (const ChatMessage& m : request.messages) {
    if (!first) w.comma();
    first = false;
    if (auto r = write_message(w, m, anthropic, scratch); !r) {
      return std::unexpected(RouterError::ConfigError{"openrouter request serialize: " + r.error()});
    }
  }
  w.raw(R"(],"model":)");
  w.string(binding.model);
  w.raw(R"(,"provider":{"allow_fallbacks":)");
  w.boolean(allow_fallbacks);
  w.raw(R"(,"order":[)");
  w.string(binding.upstream);
  w.raw(R"(]},"reasoning":{)");
  // An Anthropic model takes its effort as the verbosity; others inside the reasoning object.
  if (request.reasoning && !anthropic && binding.effort) {
    w.raw(R"("effort":)");
    w.string(*binding.effort);
    w.comma();
  }
  w.raw(request.reasoning ? R"("enabled":true,"exclude":false})" : R"("enabled":false,"exclude":false})");
  w.raw(R"(,"stream":true)");
  if (!request.tools.empty()) {
    w.raw(R"(,"tool_choice":"auto","tools":[)");
    dialect::write_chat_tools(w, request.tools);
    w.end_array();
  }
  if (request.reasoning && anthropic) {
    w.raw(R"(,"verbosity":)");
    w.string(binding.effort ? std::string_view(*binding.effort) : std::string_view("max"));
  }
  w.end_object();
  return body;
}

}  // namespace chat

}  // namespace corvane::router
