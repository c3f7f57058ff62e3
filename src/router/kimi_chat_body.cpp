#include "router/kimi_chat_body.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "base/uuid.h"
#include "router/dialect_writing.h"
#include "router/reasoning_replay.h"
#include "settings/endpoint_kind.h"

namespace corvane::router::kimi_chat {

namespace {

using settings::EndpointKind;

bool is_blank(const MessageContent& content) {
  if (const auto* text = std::get_if<MessageContent::Text>(&content.v)) {
    return utf8::trim_white_space(text->text).empty();
  }
  for (const ContentBlock& b : std::get<MessageContent::Blocks>(content.v).blocks) {
    if (!utf8::trim_white_space(b.text).empty()) return false;
  }
  return true;
}

void write_content(json::Writer& w, const MessageContent& content) {
  if (const auto* text = std::get_if<MessageContent::Text>(&content.v)) return w.string(text->text);
  w.begin_array();
  bool first = true;
  for (const ContentBlock& b : std::get<MessageContent::Blocks>(content.v).blocks) {
    if (b.text.empty()) continue;
    if (!first) w.comma();
    first = false;
    w.raw(R"({"text":)");
    w.string(b.text);
    w.raw(R"(,"type":"text"})");
  }
  w.end_array();
}

// The first detail Kimi may take back opens the text; later ones it may take extend it.
void write_reasoning_content(json::Writer& w, const ChatMessage& m, bool& first_member) {
  if (m.role != ChatRole::Assistant || !m.reasoning_details || !m.reasoning_details->is_array()) return;
  const auto& details = m.reasoning_details->get_ref<const nlohmann::json::array_t&>();
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (!dialect::may_replay_to(EndpointKind::KimiPlan, details[i])) continue;
    const std::span<const nlohmann::json> rest(details.data() + i + 1, details.size() - i - 1);
    if (!first_member) w.comma();
    first_member = false;
    w.key("reasoning_content");
    w.string(kimi_reasoning::replay_text(details[i], rest));
    return;
  }
}

std::expected<void, RouterError> write_message(json::Writer& w, const ChatMessage& m, std::string& scratch) {
  if (m.role == ChatRole::Tool && !m.tool_call_id) {
    return std::unexpected(RouterError::ConfigError{
        "a tool result must name the call it answers before it can be replayed to the Kimi endpoint"});
  }
  w.begin_object();
  bool first = true;
  if (m.tool_calls.empty() || m.role != ChatRole::Assistant || !is_blank(m.content)) {
    w.key("content");
    write_content(w, m.content);
    first = false;
  }
  write_reasoning_content(w, m, first);
  if (!first) w.comma();
  w.key("role");
  w.string(dialect::role_name(m.role));
  if (auto r = dialect::write_chat_tool_members(w, m, scratch); !r) {
    return std::unexpected(RouterError::ConfigError{"tool call `" + r.error().call_name +
                                                    "` arguments could not be re-serialized: " + r.error().reason});
  }
  w.end_object();
  return {};
}

}  // namespace

std::expected<std::string, RouterError> build_request(std::string_view model, const ChatRequest& request) {
  dialect::count_withheld(EndpointKind::KimiPlan, request.messages);
  std::string body;
  json::Writer w(body);
  std::string scratch;
  w.raw(R"({"messages":[)");
  bool first = true;
  for (const ChatMessage& m : request.messages) {
    if (!first) w.comma();
    first = false;
    if (auto r = write_message(w, m, scratch); !r) return std::unexpected(std::move(r.error()));
  }
  w.raw(R"(],"model":)");
  w.string(model);
  w.raw(R"(,"prompt_cache_key":)");
  w.uuid(uuid_v5(uuid_namespace::kOid, request.session_key));
  w.raw(R"(,"stream":true,"stream_options":{"include_usage":true},"thinking":{"type":)");
  w.raw(request.reasoning ? R"("enabled"})" : R"("disabled"})");
  if (!request.tools.empty()) {
    w.raw(R"(,"tools":[)");
    dialect::write_chat_tools(w, request.tools);
    w.end_array();
  }
  w.end_object();
  return body;
}

}  // namespace corvane::router::kimi_chat
