#include "router/web_search.h"

#include <utility>

#include "base/json/roads.h"
#include "base/json/writer.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "events/event_payload.h"
#include "router/chat_completions_stream.h"
#include "router/chat_cost.h"
#include "router/json_access.h"
#include "router/non_streaming.h"
#include "router/router.h"

namespace corvane::router {

namespace web_search {

namespace {

using json_access::member;
using json_access::string_member;

// /choices/0 of the reply, or nullptr.
const nlohmann::json* first_choice(const nlohmann::json& doc) {
  const auto* choices = member(doc, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

FinishKind finish_kind(std::string_view text) {
  if (text == "stop") return FinishKind::Stop;
  if (text == "length") return FinishKind::Length;
  if (text == "tool_calls") return FinishKind::ToolCalls;
  if (text == "content_filter") return FinishKind::ContentFilter;
  return FinishKind::Other;
}

}  // namespace

std::expected<std::string_view, RouterError> check_query(std::string_view query) {
  const std::string_view trimmed = utf8::trim_white_space(query);
  if (trimmed.empty()) return std::unexpected(RouterError::ConfigError{"web search query is empty"});
  return trimmed;
}

std::expected<std::string, RouterError> request_body(std::string_view trimmed_query) {
  if (!utf8::is_valid(trimmed_query))
    return std::unexpected(RouterError::ConfigError{"web search request serialize: string is not valid UTF-8"});
  std::string out;
  json::Writer w(out);
  w.raw(R"({"max_tokens":)");
  w.u64(kMaxTokens);
  w.raw(R"(,"messages":[{"content":)");
  w.string(kSystemPrompt);
  w.raw(R"(,"role":"system"},{"content":)");
  w.string(trimmed_query);
  w.raw(R"(,"role":"user"}],"model":)");
  w.string(kModel);
  w.raw(R"(,"reasoning":{"enabled":false,"exclude":false},"stream":false,"tool_choice":"auto",)"
        R"("tools":[{"parameters":{"engine":"exa"},"type":"openrouter:web_search"}]})");
  return out;
}

hash::Digest32 request_hash(std::string_view trimmed_query) {
  hash::Blake3Hasher hasher;
  hasher.update(std::string_view("web_search\0", 11));
  hasher.update(trimmed_query);
  return hasher.finalize();
}

std::expected<WebSearchReply, RouterError> parse_reply(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::unexpected(RouterError::ParseError{"web search response JSON: " + doc.error().message()});
  WebSearchReply reply;
  const nlohmann::json* choice = first_choice(*doc);
  const auto* annotations = member(member(choice, "message"), "annotations");
  if (annotations != nullptr && annotations->is_array()) {
    for (const auto& a : *annotations) {
      if (string_member(a, "type") != "url_citation") continue;
      const auto* citation = member(a, "url_citation");
      const auto url = string_member(citation, "url");
      if (!url || url->empty()) continue;
      reply.results.push_back(WebSearchResult{std::string(*url), std::string(string_member(citation, "title").value_or("")),
                                              std::string(string_member(citation, "content").value_or(""))});
    }
  }
  if (auto id = string_member(*doc, "id")) reply.generation_id = std::string(*id);
  if (const auto* usage = member(*doc, "usage")) {
    auto read = read_chat_usage(*usage);
    if (!read) return std::unexpected(std::move(read.error()));
    reply.usage = *read;
  }
  if (auto finish = string_member(choice, "finish_reason")) {
    reply.finish = finish_kind(*finish);
    reply.finish_text = std::string(*finish);
  }
  return reply;
}

std::expected<events::FinishReason, RouterError> finish_reason(const WebSearchReply& reply) {
  switch (reply.finish) {
    case FinishKind::Stop: return events::FinishReason::Stop;
    case FinishKind::Length: return events::FinishReason::Length;
    case FinishKind::ToolCalls: return events::FinishReason::ToolCalls;
    case FinishKind::ContentFilter: return events::FinishReason::ContentFilter;
    case FinishKind::Other: break;
  }
  return std::unexpected(
      RouterError::GenerationFailed{"web search executor returned finish_reason " + reply.finish_text.value_or("")});
}

asio::awaitable<std::expected<WebSearchOutcome, RouterError>> finish(WebSearchReply reply, OpenRouterClient client,
                                                                     std::string call_id, std::string session_id) {
  auto reason = finish_reason(reply);
  if (!reason) co_return std::unexpected(std::move(reason.error()));
  WebSearchOutcome out;
  out.cost_usd_micros = reply.usage.cost_usd_micros;
  out.usage = reply.usage;
  out.finish = *reason;
  out.results = std::move(reply.results);
  if (!out.cost_usd_micros) {
    events::WriterHandle writer = client.writer();
    chat::CostSettlement settlement{settings::EndpointKind::OpenRouter, std::move(client), std::move(call_id),
                                    std::move(session_id), std::move(writer), std::nullopt,
                                    std::move(reply.generation_id)};
    auto settle = chat::settle_call_cost(std::move(settlement));
    co_await std::move(settle);
  }
  co_return out;
}

}  // namespace web_search

namespace {

class WebSearchSteps final : public non_streaming::CallSteps {
 public:
  WebSearchSteps(events::payload::LlmCallStarted started, std::string session_id)
      : started_(std::move(started)), session_id_(std::move(session_id)) {}

  events::EventPayload started() override { return events::EventPayload{started_}; }

  std::expected<void, RouterError> read(std::string reply) override {
    auto parsed = web_search::parse_reply(reply);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    reply_ = std::move(*parsed);
    return {};
  }

  asio::awaitable<std::expected<events::EventPayload, RouterError>> finish(OpenRouterClient client) override {
    auto step = web_search::finish(std::move(reply_), std::move(client), std::string(started_.call_id.view()),
                                   session_id_);
    auto out = co_await std::move(step);
    if (!out) co_return std::unexpected(std::move(out.error()));
    outcome_ = std::move(*out);
    events::payload::LlmCallCompleted completed;
    completed.call_id = started_.call_id;
    completed.finish_reason = outcome_.finish;
    completed.prompt_tokens = outcome_.usage.prompt_tokens;
    completed.completion_tokens = outcome_.usage.completion_tokens;
    completed.reasoning_tokens = outcome_.usage.reasoning_tokens;
    completed.cached_tokens = outcome_.usage.cached_tokens;
    completed.cache_write_tokens = outcome_.usage.cache_write_tokens;
    completed.cost_usd_micros = outcome_.cost_usd_micros;
    co_return events::EventPayload{std::move(completed)};
  }

  events::EventPayload failed(const RouterError& error) const override {
    return events::EventPayload{llm_call::failed_event(started_.call_id.view(), error)};
  }

  std::vector<web_search::WebSearchResult> take_results() { return std::move(outcome_.results); }

 private:
  events::payload::LlmCallStarted started_;
  std::string session_id_;
  web_search::WebSearchReply reply_;
  web_search::WebSearchOutcome outcome_;
};

events::EventPayload audit_record(std::string_view call_id, const std::vector<web_search::WebSearchResult>& results) {
  events::payload::WebSearchPerformed performed;
  performed.call_id = call_id;
  performed.citations.reserve(results.size());
  for (const auto& r : results) performed.citations.push_back(events::UrlCitation{r.url, r.title});
  return events::EventPayload{std::move(performed)};
}

}  // namespace

asio::awaitable<std::expected<std::vector<web_search::WebSearchResult>, RouterError>> Router::web_search(
    std::string query, std::string session_id, std::optional<Uuid> project_id) const {
  auto trimmed = web_search::check_query(query);
  if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
  auto body = web_search::request_body(*trimmed);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::string call_id = ids::new_uuid_v7().to_string();
  const hash::Digest32 digest = web_search::request_hash(*trimmed);

  auto wait = acquire_aux_permit();
  auto permit = co_await std::move(wait);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  events::payload::LlmCallStarted started;
  started.call_id = call_id;
  started.role = web_search::kRole;
  started.model = web_search::kModel;
  started.upstream = web_search::kUpstream;
  started.request_canonical_hash = digest;
  started.project_id = project_id;
  auto client = openrouter_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const events::WriterHandle writer = client->writer();

  non_streaming::CallSpec spec{call_id,
                               session_id,
                               std::string(web_search::kPath),
                               std::string(web_search::kModel),
                               std::string(web_search::kUpstream),
                               std::move(*body),
                               credit_observer()};
  WebSearchSteps steps(std::move(started), session_id);
  auto run = non_streaming::call(*this, std::move(*client), std::move(spec), steps);
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(std::move(done.error()));

  std::vector<web_search::WebSearchResult> results = steps.take_results();
  if (!results.empty()) {
    auto audit = writer.append(audit_record(call_id, results), session_id);
    auto written = co_await std::move(audit);
    chat::warn_terminal_persist_failed(written, "web_search.audit", call_id);
  }
  co_return results;
}

}  // namespace corvane::router
