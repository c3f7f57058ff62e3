#pragma once
// An agent's web search: one non-streamed chat-completions call to a small fixed executor model told to
// run OpenRouter's server-side web search tool once with the query. The pages found come back as
// URL-citation annotations on the reply's message; they are the results, in reply order, duplicates
// kept. Nothing of the model's own text is used: a reply without citations is a search with no results.
//
// The call (Router::web_search) records itself as a model call (LlmCallStarted with the role
// "web_search", then LlmCallCompleted or LlmCallFailed, through non_streaming::call) under the session's
// id, and, when it found anything, WebSearchPerformed with the urls and titles. A refused
// WebSearchPerformed is only logged (warn "failed to persist terminal LLM call event", context
// "web_search.audit"); the results are still returned. One "aux" permit is held throughout, the audit
// included.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "events/enums.h"
#include "router/openrouter_client.h"
#include "router/router_error.h"
#include "router/stream_event.h"

namespace corvane::router::web_search {

inline constexpr std::string_view kModel = "qwen/qwen3.5-9b";
inline constexpr std::string_view kRole = "web_search";
inline constexpr std::string_view kUpstream = "openrouter";
inline constexpr std::string_view kPath = "/api/v1/chat/completions";
inline constexpr std::uint32_t kMaxTokens = 2048;
// 196 bytes; the dash is U+2014.
inline constexpr std::string_view kSystemPrompt =
    "You are a web search executor. Call the web_search tool exactly once with the user's message as the "
    "query. Do not answer the query yourself and do not write any prose \xE2\x80\x94 only perform the search.\n";

struct WebSearchResult {
  std::string url;  // never empty
  std::string title;
  std::string content;
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};

enum class FinishKind : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Other };

struct WebSearchReply {
  CallUsage usage;  // no cost, all counts 0 without "usage"
  std::vector<WebSearchResult> results;
  std::optional<std::string> generation_id;  // the top-level "id" when it is a string
  std::optional<std::string> finish_text;    // the raw "finish_reason" when it is a string
  FinishKind finish = FinishKind::Stop;
};

// The query without white space (Unicode White_Space) at either end, or ConfigError "web search query
// is empty".
std::expected<std::string_view, RouterError> check_query(std::string_view query);

// The request body for a checked query (members of every object in ascending key order); ConfigError
// "web search request serialize: string is not valid UTF-8" for a query that is not UTF-8.
std::expected<std::string, RouterError> request_body(std::string_view trimmed_query);

// BLAKE3 of "web_search", one NUL byte and the trimmed query.
hash::Digest32 request_hash(std::string_view trimmed_query);

// Reads the reply: ParseError "web search response JSON: <reader's message>" when it is not JSON, and
// the usage's own errors ("invalid usage.cost", "usage.cost overflow"). Results are the elements of
// /choices/0/message/annotations whose "type" is "url_citation" and whose url_citation.url is a
// non-empty string; anything else there is skipped.
std::expected<WebSearchReply, RouterError> parse_reply(std::string_view text);

// Stop, Length, ToolCalls and ContentFilter as the event's finish reason; Other is
// GenerationFailed "web search executor returned finish_reason <raw text>".
std::expected<events::FinishReason, RouterError> finish_reason(const WebSearchReply& reply);

struct WebSearchOutcome {
  std::optional<std::uint64_t> cost_usd_micros;  // none: handed to cost settlement
  CallUsage usage;
  events::FinishReason finish = events::FinishReason::Stop;
  std::vector<WebSearchResult> results;
};

// The call's finish step: finish_reason, then the cost: the reply's when it reported one, else settled
// through chat::settle_call_cost (openrouter, the reply's generation id) before this returns.
asio::awaitable<std::expected<WebSearchOutcome, RouterError>> finish(WebSearchReply reply, OpenRouterClient client,
                                                                     std::string call_id, std::string session_id);

}  // namespace corvane::router::web_search
