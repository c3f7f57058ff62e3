#pragma once
// The canonical request of a chat call: one fixed JSON text of what was asked, the same whether the call
// goes to OpenRouter or to a provider plan, whose 32-byte BLAKE3 digest the call's started event records
// as its request_canonical_hash.
//
//   {"kind":"openai_plan","model":"m","upstream":"u","effort":null,"max_tokens":null,"reasoning":false,
//    "messages":[{"role":1,"content":{"Text":"hi"},"tool_calls":[],"tool_call_id":null}],"tools":[]}
//
// Members in exactly that order; "kind" is left out for OpenRouter; roles are numbers (system 0, user 1,
// assistant 2, tool 3); block contents are the blocks' texts only (cache flags are not part of what was
// asked) and reasoning details are left out; tools are {"name","description","parameters"}. No whitespace.
#include <expected>
#include <string>

#include "base/hash.h"
#include "router/chat_request.h"
#include "router/router_error.h"

namespace corvane::settings {
struct ModelBinding;
}

namespace corvane::router::chat {

// The digest, or ConfigError "canonical request hash: " and the writer's message (a string that is not
// valid UTF-8). Pure; the request is read in place, never copied.
std::expected<hash::Digest32, RouterError> canonical_request_hash(const settings::ModelBinding& binding,
                                                                  const ChatRequest& request);

// The canonical text itself, for the same failures.
std::expected<std::string, RouterError> canonical_request_text(const settings::ModelBinding& binding,
                                                               const ChatRequest& request);

}  // namespace corvane::router::chat
