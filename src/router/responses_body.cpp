#include "router/responses_body.h"

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "router/chat_body.h"
#include "router/dialect_writing.h"
#include "router/reasoning_replay.h"
#include "settings/document/model_binding.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_catalog.h"

namespace corvane::router::responses {

namespace {

using settings::EndpointKind;

// A comma before every item but the first.
void next_item(json::Writer& w, bool& first) {
  if (!first) w.comma();
  first = false;
}

void write_message_item(json::Writer& w, bool& first, std::string_view role, std::string_view text_type,
                        const std::string& text) {
  next_item(w, first);
  w.raw(R"({"content":[{"text":)");
  w.string(text);
  w.raw(R"(,"type":)");
  w.string(text_type);
  w.raw(R"(}],"role":)");
  w.string(role);
  w.raw(R"(,"type":"message"})");
}

std::expected<void, RouterError> write_items(json::Writer& w, bool& first, EndpointKind endpoint,
                                             const ChatMessage& m, std::string& scratch) {
  if (m.reasoning_details && m.reasoning_details->is_array()) {
    for (const nlohmann::json& element : *m.reasoning_details) {
      if (!dialect::may_replay_to(endpoint, element)) continue;
      next_item(w, first);
      // The item id names server-side state that was never stored; the mark is ours, not the plan's.
      dialect::write_without(w, element, "id", dialect::kMintedBy);
    }
  }
  switch (m.role) {
    case ChatRole::System: {
      const std::string text = dialect::content_text(m.content);
      if (!text.empty()) write_message_item(w, first, "developer", "input_text", text);
      break;
    }
    case ChatRole::User: {
      const std::string text = dialect::content_text(m.content);
      if (!text.empty()) write_message_item(w, first, "user", "input_text", text);
      break;
    }
    case ChatRole::Assistant: {
      const std::string text = dialect::content_text(m.content);
      if (!text.empty()) write_message_item(w, first, "assistant", "output_text", text);
      for (const ToolCall& call : m.tool_calls) {
        next_item(w, first);
        w.raw(R"({"arguments":)");
        if (auto r = dialect::write_args_text(w, call.args, scratch); !r) {
          return std::unexpected(RouterError::ConfigError{"tool call `" + call.name +
                                                          "` arguments could not be re-serialized: " + r.error()});
        }
        w.raw(R"(,"call_id":)");
        w.string(call.id);
        w.raw(R"(,"name":)");
        w.string(call.name);
        w.raw(R"(,"type":"function_call"})");
      }
      break;
    }
    case ChatRole::Tool: {
      if (!m.tool_call_id) {
        return std::unexpected(RouterError::ConfigError{
            "a tool result must name the call it answers before it can be replayed to the ChatGPT-plan endpoint"});
      }
      next_item(w, first);
      w.raw(R"({"call_id":)");
      w.string(*m.tool_call_id);
      w.raw(R"(,"output":)");
      w.string(dialect::content_text(m.content));
      w.raw(R"(,"type":"function_call_output"})");
      break;
    }
  }
  return {};
}

void write_reasoning(json::Writer& w, EndpointKind endpoint, const settings::ModelBinding& binding,
                     const ChatRequest& request, const settings::RequestTraits& traits) {
  const bool chatgpt = endpoint == EndpointKind::OpenAiPlan;
  if (!request.reasoning) {
    if (chatgpt) w.raw(R"(,"reasoning":{"effort":"none"})");
    return;
  }
  const bool summary = chatgpt && traits.supports_reasoning_summary;
  if (!binding.effort && !summary) return;
  w.raw(R"(,"reasoning":{)");
  if (binding.effort) {
    w.raw(R"("effort":)");
    w.string(*binding.effort);
    if (summary) w.comma();
  }
  if (summary) w.raw(R"("summary":"detailed")");
  w.end_object();
}

}  // namespace

std::expected<std::string, RouterError> build_request(EndpointKind endpoint, const settings::ModelBinding& binding,
                                                      const ChatRequest& request,
                                                      const settings::RequestTraits& traits) {
  dialect::count_withheld(endpoint, request.messages);
  const std::span<const ChatMessage> messages(request.messages);
  std::size_t leading = 0;
  while (leading < messages.size() && messages[leading].role == ChatRole::System) ++leading;

  std::string body;
  json::Writer w(body);
  std::string scratch;
  w.raw(R"({"include":["reasoning.encrypted_content"],"input":[)");
  bool first = true;
  for (const ChatMessage& m : messages.subspan(leading)) {
    if (auto r = write_items(w, first, endpoint, m, scratch); !r) return std::unexpected(std::move(r.error()));
  }
  w.end_array();

  std::string instructions;
  for (const std::string& text : dialect::message_texts(messages.first(leading))) {
    if (!instructions.empty()) instructions += "\n\n";
    instructions += text;
  }
  if (!instructions.empty()) {
    w.raw(R"(,"instructions":)");
    w.string(instructions);
  }
  w.raw(R"(,"model":)");
  w.string(binding.model);
  if (endpoint == EndpointKind::OpenAiPlan) {
    w.raw(R"(,"parallel_tool_calls":)");
    w.boolean(traits.supports_parallel_tool_calls);
  }
  if (endpoint == EndpointKind::XaiPlan) {
    w.raw(R"(,"prompt_cache_key":)");
    w.uuid(uuid_v5(uuid_namespace::kOid, request.session_key));
  }
  write_reasoning(w, endpoint, binding, request, traits);
  w.raw(R"(,"store":false,"stream":true)");
  if (!request.tools.empty()) {
    w.raw(R"(,"tool_choice":"auto","tools":[)");
    first = true;
    for (const ToolDefinition& t : request.tools) {
      next_item(w, first);
      w.raw(R"({"description":)");
      w.string(t.description);
      w.raw(R"(,"name":)");
      w.string(t.name);
      w.raw(R"(,"parameters":)");
      w.value(t.parameters);
      w.raw(R"(,"strict":false,"type":"function"})");
    }
    w.end_array();
  }
  w.end_object();
  return body;
}

}  // namespace corvane::router::responses
