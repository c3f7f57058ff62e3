#include "router/non_streaming.h"

#include <asio/this_coro.hpp>

#include <utility>

#include "base/error_chain.h"
#include "base/log/log.h"
#include "events/event_payload.h"
#include "events/writer_handle.h"
#include "router/chat_cost.h"
#include "router/router.h"
#include "router/router_hooks.h"
#include "router/upstream_http.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_tokens.h"

namespace corvane::router::non_streaming {

namespace {

// Built outside the coroutine: the bearer text lives here only as long as it takes to copy it into the
// request, whose copy the engine wipes once libcurl has its header lines.
net::Request post_request(std::string url, const settings::SecretString& key, std::string json_body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  settings::SecretString bearer = settings::http_auth::bearer_header(key.expose());
  request.headers.push_back({"Authorization", std::string(bearer.expose())});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(json_body);
  return request;
}

}  // namespace

asio::awaitable<std::expected<std::string, RouterError>> send(net::Client client, std::string base_url,
                                                              std::string path,
                                                              std::shared_ptr<const settings::SecretString> api_key,
                                                              std::string json_body, std::string model,
                                                              std::string upstream, settings::EndpointKind kind,
                                                              std::shared_ptr<CreditObserver> observer,
                                                              std::shared_ptr<Clock> clock) {
  static const settings::SecretString kNoKey;
  net::Request request = post_request(base_url + path, api_key ? *api_key : kNoKey, std::move(json_body));
  api_key.reset();  // the request holds the only copy the call still needs

  auto sent = client.send(std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(RouterError(RouterError::Network{error_chain::render(reply.error())}));

  const int status = reply->status();
  if (status >= 200 && status <= 299) {
    if (observer) observer->on_call_succeeded();
    auto read = upstream_http::read_success_body(std::move(*reply));
    auto body = co_await std::move(read);
    co_return body;
  }

  auto mapping = upstream_http::error_from_response(std::move(*reply), std::move(model), std::move(upstream), kind,
                                                    std::move(clock));
  RouterError error = co_await std::move(mapping);
  if (observer && error.kind() == RouterError::Kind::InsufficientCredits) observer->on_out_of_credits();
  co_return std::unexpected(std::move(error));
}

namespace {

constexpr std::string_view kLogTarget = "corvane_router";

asio::awaitable<bool> caller_gone() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

RouterError cancelled() { return RouterError::Network{"call cancelled by its caller"}; }

RouterError persist_failure(const events::EventLogError& error) { return RouterError::EventLog{error.message()}; }

}  // namespace

asio::awaitable<std::expected<void, RouterError>> call(const Router& router, OpenRouterClient client, CallSpec spec,
                                                       CallSteps& steps) {
  const events::WriterHandle writer = client.writer();
  std::expected<void, RouterError> result;
  bool log_refused = false;

  auto start = writer.append(steps.started(), spec.actor_id);
  auto started = co_await std::move(start);
  if (co_await caller_gone()) co_return std::unexpected(cancelled());

  if (!started) {
    result = std::unexpected(persist_failure(started.error()));
    log_refused = true;
  } else {
    std::expected<events::EventPayload, RouterError> completed = std::unexpected(cancelled());
    auto exchange = send(client.client(), client.base_url(), std::move(spec.path), client.api_key(),
                         std::move(spec.body), std::move(spec.model), std::move(spec.upstream),
                         settings::EndpointKind::OpenRouter, std::move(spec.observer), router.clock());
    auto reply = co_await std::move(exchange);
    if (co_await caller_gone()) co_return std::unexpected(cancelled());
    if (!reply) {
      completed = std::unexpected(std::move(reply.error()));
    } else if (auto read = steps.read(std::move(*reply)); !read) {
      completed = std::unexpected(std::move(read.error()));
    } else {
      auto finishing = steps.finish(client);
      completed = co_await std::move(finishing);
      if (co_await caller_gone()) co_return std::unexpected(cancelled());
    }

    events::EventPayload terminal = completed ? std::move(*completed) : steps.failed(completed.error());
    if (!completed) result = std::unexpected(std::move(completed.error()));
    auto end = writer.append(std::move(terminal), spec.actor_id);
    auto ended = co_await std::move(end);
    if (co_await caller_gone()) co_return std::unexpected(cancelled());
    if (!ended) {
      // The outcome is dropped with its record: the caller must not use what the log does not hold.
      result = std::unexpected(persist_failure(ended.error()));
      log_refused = true;
    }
  }

  if (log_refused) {
    auto fallback = writer.append(steps.failed(result.error()), spec.actor_id);
    auto written = co_await std::move(fallback);
    if (co_await caller_gone()) co_return std::unexpected(cancelled());
    if (!written) {
      log::warn(kLogTarget, "best-effort terminal failed after append_then_async error",
                {{"call_id", spec.call_id}, {"error", written.error().message()}});
    }
  }

  if (!result) {
    chat::CostSettlement settlement{settings::EndpointKind::OpenRouter, router.openrouter_client(), spec.call_id,
                                    spec.actor_id, writer, std::nullopt, std::nullopt};
    auto settle = chat::settle_call_cost(std::move(settlement));
    co_await std::move(settle);
  }
  co_return result;
}

}  // namespace corvane::router::non_streaming

namespace corvane::router::llm_call {

events::payload::LlmCallFailed failed_event(std::string_view call_id, const RouterError& error) {
  return events::payload::LlmCallFailed{std::string(call_id), error.short_text(), error.is_retryable()};
}

}  // namespace corvane::router::llm_call
