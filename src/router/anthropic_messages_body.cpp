#include "router/anthropic_messages_body.h"

#include <nlohmann/json.hpp>

#include "router/chat_body.h"
#include "router/dialect_writing.h"
#include "router/reasoning_replay.h"
#include "settings/endpoint_kind.h"

namespace corvane::router::anthropic_messages {

namespace {

using settings::EndpointKind;

// Writes the turns, merging a turn into the previous message when both have the same role, so that the
// list never holds two adjacent messages of one role; a turn without blocks leaves no trace.
class TurnWriter {
 public:
  explicit TurnWriter(json::Writer& w) : w_(w) {}

  // Opens (or continues) a turn of `role`; call before each block.
  void block(std::string_view role) {
    if (role == open_role_) {
      w_.comma();
      return;
    }
    if (!open_role_.empty()) close_message();
    w_.raw(any_ ? R"(,{"content":[)" : R"({"content":[)");
    any_ = true;
    open_role_ = role;
  }
  void finish() {
    if (!open_role_.empty()) close_message();
  }

 private:
  void close_message() {
    w_.raw(R"(],"role":)");
    w_.string(open_role_);
    w_.end_object();
  }

  json::Writer& w_;
  std::string_view open_role_;  // empty while no message is open
  bool any_ = false;
};

void write_text_blocks(TurnWriter& turns, json::Writer& w, std::string_view role, const MessageContent& content) {
  auto text_block = [&](const std::string& text, bool cache) {
    turns.block(role);
    w.raw(cache ? R"({"cache_control":{"type":"ephemeral"},"text":)" : R"({"text":)");
    w.string(text);
    w.raw(R"(,"type":"text"})");
  };
  if (const auto* text = std::get_if<MessageContent::Text>(&content.v)) {
    if (!text->text.empty()) text_block(text->text, false);
    return;
  }
  for (const ContentBlock& b : std::get<MessageContent::Blocks>(content.v).blocks) {
    if (!b.text.empty()) text_block(b.text, b.cache);
  }
}

}  // namespace

std::expected<std::string, RouterError> build_request(std::string_view model, const ChatRequest& request) {
  dialect::count_withheld(EndpointKind::MinimaxPlan, request.messages);
  const std::span<const ChatMessage> messages(request.messages);
  std::size_t leading = 0;
  while (leading < messages.size() && messages[leading].role == ChatRole::System) ++leading;

  std::string body;
  json::Writer w(body);
  w.raw(R"({"messages":[)");
  TurnWriter turns(w);
  for (const ChatMessage& m : messages.subspan(leading)) {
    switch (m.role) {
      case ChatRole::System:
      case ChatRole::User:
        write_text_blocks(turns, w, "user", m.content);
        break;
      case ChatRole::Tool:
        if (!m.tool_call_id) {
          return std::unexpected(RouterError::ConfigError{
              "a tool result must name the call it answers before it can be replayed to an Anthropic-wire endpoint"});
        }
        turns.block("user");
        w.raw(R"({"content":)");
        w.string(dialect::content_text(m.content));
        w.raw(R"(,"tool_use_id":)");
        w.string(*m.tool_call_id);
        w.raw(R"(,"type":"tool_result"})");
        break;
      case ChatRole::Assistant:
        if (m.reasoning_details && m.reasoning_details->is_array()) {
          for (const nlohmann::json& element : *m.reasoning_details) {
            if (!dialect::may_replay_to(EndpointKind::MinimaxPlan, element)) continue;
            turns.block("assistant");
            // The signature covers the provider's members only; our mark must not reach it.
            dialect::write_without(w, element, dialect::kMintedBy, dialect::kMintedBy);
          }
        }
        write_text_blocks(turns, w, "assistant", m.content);
        for (const ToolCall& call : m.tool_calls) {
          turns.block("assistant");
          w.raw(R"({"id":)");
          w.string(call.id);
          w.raw(R"(,"input":)");
          w.value(call.args);
          w.raw(R"(,"name":)");
          w.string(call.name);
          w.raw(R"(,"type":"tool_use"})");
        }
        break;
    }
  }
  turns.finish();
  w.raw(R"(],"model":)");
  w.string(model);
  w.raw(R"(,"stream":true)");

  std::string system;
  for (const std::string& text : dialect::message_texts(messages.first(leading))) {
    if (!system.empty()) system += "\n\n";
    system += text;
  }
  if (!system.empty()) {
    w.raw(R"(,"system":)");
    w.string(system);
  }
  w.raw(request.reasoning ? R"(,"thinking":{"type":"adaptive"})" : R"(,"thinking":{"type":"disabled"})");
  if (!request.tools.empty()) {
    w.raw(R"(,"tool_choice":{"type":"auto"},"tools":[)");
    bool first = true;
    for (const ToolDefinition& t : request.tools) {
      if (!first) w.comma();
      first = false;
      w.raw(R"({"description":)");
      w.string(t.description);
      w.raw(R"(,"input_schema":)");
      w.value(t.parameters);
      w.raw(R"(,"name":)");
      w.string(t.name);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return body;
}

}  // namespace corvane::router::anthropic_messages
