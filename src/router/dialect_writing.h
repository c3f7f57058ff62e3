#pragma once
// Pieces the request-body builders of every dialect share. Internal to the router.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/writer.h"
#include "router/chat_request.h"

namespace corvane::router::dialect {

// Writes a tool call's args as a JSON string holding their compact JSON text (keys in ascending byte order,
// floats in the kit's one layout, non-finite numbers as null). `scratch` is reused between calls. Fails
// with the reason when the args hold text that is not UTF-8, which no upstream could read back.
std::expected<void, std::string> write_args_text(json::Writer& w, const nlohmann::json& args, std::string& scratch);

// A tool call whose args could not be written: its name and the reason.
struct ArgsError {
  std::string call_name;
  std::string reason;
};

// Writes a message's `,"tool_call_id":…` and `,"tool_calls":[…]` members in the chat-completions form
// (each call as {"function":{"arguments":<args text>,"name":…},"id":…,"type":"function"}); either is left
// out when the message has none.
std::expected<void, ArgsError> write_chat_tool_members(json::Writer& w, const ChatMessage& m, std::string& scratch);

// Writes the chat-completions tool list's elements, each {"function":{"description":…,"name":…,
// "parameters":…},"type":"function"}; the caller writes the key and the brackets.
void write_chat_tools(json::Writer& w, const std::vector<ToolDefinition>& tools);

// Writes an object's members in their (ascending) order, leaving out the members named `drop_a` and
// `drop_b`. A value that is not an object is written whole.
void write_without(json::Writer& w, const nlohmann::json& value, std::string_view drop_a, std::string_view drop_b);

// "system", "user", "assistant", "tool".
std::string_view role_name(ChatRole role);

// Whether any block of any message is a prompt-cache breakpoint.
bool any_cache_block(const ChatRequest& request);

}  // namespace corvane::router::dialect
