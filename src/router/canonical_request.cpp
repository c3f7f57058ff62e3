#include "router/canonical_request.h"

#include "router/canonical_writer.h"
#include "settings/endpoint_kind.h"
#include "settings/document/model_binding.h"

namespace corvane::router::chat {

namespace {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

void write_message(CanonicalWriter& w, const ChatMessage& m) {
  w.raw("{\"role\":");
  w.u64(static_cast<std::uint64_t>(m.role));
  w.raw(",\"content\":");
  std::visit(Overload{
                 [&](const MessageContent::Text& t) {
                   w.raw("{\"Text\":");
                   w.string(t.text);
                   w.raw("}");
                 },
                 [&](const MessageContent::Blocks& b) {
                   w.raw("{\"Blocks\":[");
                   for (std::size_t i = 0; i < b.blocks.size(); ++i) {
                     if (i > 0) w.raw(",");
                     w.string(b.blocks[i].text);
                   }
                   w.raw("]}");
                 },
             },
             m.content.v);
  w.raw(",\"tool_calls\":[");
  for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
    const ToolCall& call = m.tool_calls[i];
    w.raw(i > 0 ? ",{\"id\":" : "{\"id\":");
    w.string(call.id);
    w.raw(",\"name\":");
    w.string(call.name);
    w.raw(",\"args\":");
    w.value(call.args);
    w.raw("}");
  }
  w.raw("],\"tool_call_id\":");
  if (m.tool_call_id) {
    w.string(*m.tool_call_id);
  } else {
    w.null();
  }
  w.raw("}");
}

void write_request(CanonicalWriter& w, const settings::ModelBinding& binding, const ChatRequest& request) {
  w.raw("{");
  if (binding.kind != settings::EndpointKind::OpenRouter) {
    w.raw("\"kind\":");
    w.string(settings::json_name(binding.kind));
    w.raw(",");
  }
  w.raw("\"model\":");
  w.string(binding.model);
  w.raw(",\"upstream\":");
  w.string(binding.upstream);
  w.raw(",\"effort\":");
  if (binding.effort) {
    w.string(*binding.effort);
  } else {
    w.null();
  }
  w.raw(",\"max_tokens\":");
  if (request.max_tokens) {
    w.u64(*request.max_tokens);
  } else {
    w.null();
  }
  w.raw(",\"reasoning\":");
  w.boolean(request.reasoning);
  w.raw(",\"messages\":[");
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) w.raw(",");
    write_message(w, request.messages[i]);
  }
  w.raw("],\"tools\":[");
  for (std::size_t i = 0; i < request.tools.size(); ++i) {
    const ToolDefinition& tool = request.tools[i];
    w.raw(i > 0 ? ",{\"name\":" : "{\"name\":");
    w.string(tool.name);
    w.raw(",\"description\":");
    w.string(tool.description);
    w.raw(",\"parameters\":");
    w.value(tool.parameters);
    w.raw("}");
  }
  w.raw("]}");
}

RouterError hash_failure(const std::string& message) {
  return RouterError::ConfigError{"canonical request hash: " + message};
}

}  // namespace

std::expected<hash::Digest32, RouterError> canonical_request_hash(const settings::ModelBinding& binding,
                                                                  const ChatRequest& request) {
  CanonicalWriter w(CanonicalWriter::Mode::HashOnly);
  write_request(w, binding, request);
  auto digest = w.digest();
  if (!digest) return std::unexpected(hash_failure(digest.error()));
  return *digest;
}

std::expected<std::string, RouterError> canonical_request_text(const settings::ModelBinding& binding,
                                                               const ChatRequest& request) {
  CanonicalWriter w(CanonicalWriter::Mode::KeepText);
  write_request(w, binding, request);
  auto text = w.take_text();
  if (!text) return std::unexpected(hash_failure(text.error()));
  return std::move(*text);
}

}  // namespace corvane::router::chat
