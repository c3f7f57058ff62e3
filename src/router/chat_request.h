#pragma once
// The provider-neutral request of a model call: what the caller asks, the same for every upstream. The
// dialect builders and the canonical request hash only read it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::router {

// Wire names "system", "user", "assistant", "tool"; the canonical request writes the index.
enum class ChatRole : std::uint8_t { System, User, Assistant, Tool };

struct ContentBlock {
  std::string text;  // may be empty
  bool cache = false;  // a prompt-cache breakpoint
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct MessageContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Blocks {
    std::vector<ContentBlock> blocks;
    friend bool operator==(const Blocks&, const Blocks&) = default;
  };
  std::variant<Text, Blocks> v;
  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json args;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  ChatRole role = ChatRole::User;
  MessageContent content;
  std::vector<ToolCall> tool_calls;             // the calls an assistant message made
  std::optional<std::string> tool_call_id;      // the call a tool result answers
  std::optional<nlohmann::json> reasoning_details;  // as the model returned them on an earlier turn
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the tool's input schema
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;  // at least one for a call to be made
  std::vector<ToolDefinition> tools;
  std::optional<std::uint32_t> max_tokens;
  bool reasoning = false;
  // The requesting session's key: plans that keep a prompt cache get a stable key derived from it. Not part
  // of what was asked, so the canonical request leaves it out.
  std::string session_key;
  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

}  // namespace corvane::router
