#pragma once
// How big a frame is, in the model's terms: the token estimate of a message list, taken from the bytes
// the messages would put on the wire, and the byte length of a JSON value's compact text, counted
// without writing the text.
//
// The estimate counts content texts, tool names, tool arguments and reasoning details as compact JSON;
// call ids do not count. Bytes are divided by 4 and rounded up, and the estimate saturates at the
// largest 32-bit value. The turn loop measures what it has streamed by the same rule.
#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

namespace corvane::router {
struct ChatMessage;
}

namespace corvane::core::frame {

// The length in bytes of the compact JSON text the wire writer (json::Writer::value) makes of `value`:
// sorted keys, no white space, the writer's escapes (\b \t \n \f \r \" \\ two bytes, other control
// bytes six), its float layout, and "null" for a number that is not finite.
std::uint64_t json_text_len(const nlohmann::json& value);

// Bytes of a message list as the estimate counts them (saturating).
std::uint64_t message_bytes(std::span<const router::ChatMessage> messages);

// ceil(bytes / 4), capped at 4,294,967,295.
std::uint32_t tokens_for_bytes(std::uint64_t bytes);

// tokens_for_bytes(message_bytes(messages)).
std::uint32_t estimate_tokens(std::span<const router::ChatMessage> messages);

}  // namespace corvane::core::frame
