#include "router/reasoning_replay.h"

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "settings/endpoint_kind.h"

namespace corvane::router::dialect {

using settings::EndpointKind;

ItemClass item_class(const nlohmann::json& element) {
  if (!element.is_object()) return ItemClass::Other;
  auto it = element.find("type");
  if (it == element.end() || !it->is_string()) return ItemClass::Other;
  const std::string& type = it->get_ref<const std::string&>();
  if (type == "reasoning") return ItemClass::ResponsesReasoning;
  if (type == "reasoning_content") return ItemClass::KimiReasoning;
  if (type == "thinking" || type == "redacted_thinking") return ItemClass::AnthropicThinking;
  if (type.starts_with("reasoning.")) return ItemClass::OpenRouterDetail;
  return ItemClass::Other;
}

namespace {

bool minted_by(const nlohmann::json& element, EndpointKind endpoint) {
  auto it = element.find(kMintedBy);
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == settings::json_name(endpoint);
}

}  // namespace

bool may_replay_to(EndpointKind endpoint, const nlohmann::json& element) {
  const ItemClass cls = item_class(element);
  switch (endpoint) {
    case EndpointKind::OpenRouter:
      return cls == ItemClass::OpenRouterDetail || cls == ItemClass::Other;
    case EndpointKind::OpenAiPlan:
    case EndpointKind::XaiPlan:
      return cls == ItemClass::ResponsesReasoning && minted_by(element, endpoint);
    case EndpointKind::KimiPlan:
      return cls == ItemClass::KimiReasoning && minted_by(element, endpoint);
    case EndpointKind::MinimaxPlan:
      return cls == ItemClass::AnthropicThinking && minted_by(element, endpoint);
  }
  return false;
}

void stamp_minted_by(EndpointKind endpoint, nlohmann::json& details) {
  if (endpoint == EndpointKind::OpenRouter || !details.is_array()) return;
  const std::string tag(settings::json_name(endpoint));
  for (nlohmann::json& element : details) {
    if (element.is_object()) element[std::string(kMintedBy)] = tag;
  }
}

std::size_t count_withheld(EndpointKind endpoint, std::span<const ChatMessage> messages) {
  std::size_t withheld = 0;
  for (const ChatMessage& m : messages) {
    if (!m.reasoning_details || !m.reasoning_details->is_array()) continue;
    for (const nlohmann::json& element : *m.reasoning_details) {
      if (!may_replay_to(endpoint, element)) ++withheld;
    }
  }
  if (withheld > 0) {
    log::warn(kLogTarget, kWithholdingMessage, {{"endpoint", settings::json_name(endpoint)}, {"withheld", withheld}});
  }
  return withheld;
}

}  // namespace corvane::router::dialect

namespace corvane::router::kimi_reasoning {

namespace {

void append_text(const nlohmann::json& detail, std::string& out) {
  if (!detail.is_object()) return;
  auto it = detail.find("text");
  if (it != detail.end() && it->is_string()) out += it->get_ref<const std::string&>();
}

}  // namespace

std::string replay_text(const nlohmann::json& first, std::span<const nlohmann::json> rest) {
  std::string text;
  append_text(first, text);
  for (const nlohmann::json& detail : rest) {
    if (dialect::may_replay_to(settings::EndpointKind::KimiPlan, detail)) append_text(detail, text);
  }
  return text;
}

}  // namespace corvane::router::kimi_reasoning
