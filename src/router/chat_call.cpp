#include "router/chat_call.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <utility>

#include "base/ascii.h"
#include "base/error_chain.h"
#include "base/json/roads.h"
#include "events/enums.h"
#include "events/event_payload.h"
#include "net/http_body.h"
#include "net/secret_address.h"
#include "router/anthropic_messages_body.h"
#include "router/canonical_request.h"
#include "router/chat_body.h"
#include "router/chat_cost.h"
#include "router/chat_stream_pump.h"
#include "router/cookie_jar.h"
#include "router/kimi_chat_body.h"
#include "router/openrouter_client.h"
#include "router/responses_body.h"
#include "router/router.h"
#include "router/text.h"
#include "router/upstream_http.h"
#include "settings/endpoint_kind.h"
#include "settings/plans/plan_catalog.h"
#include "settings/plans/plan_tokens.h"

namespace corvane::router::chat {

namespace {

using settings::EndpointKind;
using settings::PlanProviderId;

RouterError network(const net::HttpError& error) { return RouterError::Network{error_chain::render(error)}; }

// Built outside any coroutine: the bearer text lives here only until it is copied into the request,
// whose copy the engine wipes once libcurl has its header lines.
void add_bearer(net::Request& request, const settings::SecretString& token) {
  settings::SecretString bearer = settings::http_auth::bearer_header(token.expose());
  request.headers.push_back({"Authorization", std::string(bearer.expose())});
}

// A streamed reply may run for many minutes: no whole-request limit, only a bound on the peer's silence.
net::Request stream_post(std::string url, std::string body, std::chrono::seconds idle) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.request_timeout = std::chrono::milliseconds(0);
  request.idle_timeout = idle;
  return request;
}

net::Request chatgpt_request(const Router& router, std::string body, const PlanCredentials& credentials,
                             std::string_view session_key) {
  const auto& provider = settings::plan_provider(PlanProviderId::ChatGpt);
  net::Request request = stream_post(credentials.api_base + provider.chat_path, std::move(body), Router::kPlanStreamIdle);
  add_bearer(request, credentials.access_token);
  request.headers.push_back({"originator", "brisklode"});
  request.headers.push_back({"session-id", uuid_v5(uuid_namespace::kOid, session_key).to_string()});
  request.headers.push_back({"Content-Type", "application/json"});
  if (credentials.account_id) request.headers.push_back({"ChatGPT-Account-Id", *credentials.account_id});
  router.plan_cookie_jar()->add_to(request);
  return request;
}

net::Request plan_request(std::string body, const PlanCredentials& credentials, PlanProviderId plan) {
  const auto& provider = settings::plan_provider(plan);
  net::Request request = stream_post(credentials.api_base + provider.chat_path, std::move(body), Router::kPlanStreamIdle);
  add_bearer(request, credentials.access_token);
  request.headers.push_back({"Content-Type", "application/json"});
  return request;
}

net::Request openrouter_request(const Router& router, std::string body) {
  net::Request request =
      stream_post(router.api_base() + std::string(kOpenRouterChatPath), std::move(body), Router::kOpenRouterStreamIdle);
  add_bearer(request, *router.api_key());
  request.headers.push_back({"Content-Type", "application/json"});
  return request;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string string_or_default(const nlohmann::json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string(kDefaultRefusal);
}

// A body that is neither JSON nor holds a signed 64-bit "base_resp"."status_code" other than 0.
std::optional<std::int64_t> base_status(const nlohmann::json& doc) {
  const nlohmann::json* code = member(doc, "base_resp") ? member(*member(doc, "base_resp"), "status_code") : nullptr;
  if (!code) return std::nullopt;
  if (code->is_number_unsigned()) {
    // Unsigned values above the signed range are not a status this check knows.
    const std::uint64_t value = code->get<std::uint64_t>();
    if (value != 0 && value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  } else if (code->is_number_integer()) {
    const std::int64_t value = code->get<std::int64_t>();
    if (value != 0) return value;
  }
  return std::nullopt;
}

// The plan's pieces a call needs: its index, its token source and this call's credentials.
struct PlanCall {
  PlanProviderId plan;
  std::shared_ptr<PlanTokenSource> source;
  PlanCredentials credentials;
};

}  // namespace

events::EndpointKind event_endpoint_kind(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::OpenRouter:
      return events::EndpointKind::OpenRouter;
    case EndpointKind::OpenAiPlan:
      return events::EndpointKind::OpenAiPlan;
    case EndpointKind::XaiPlan:
      return events::EndpointKind::XaiPlan;
    case EndpointKind::KimiPlan:
      return events::EndpointKind::KimiPlan;
    case EndpointKind::MinimaxPlan:
      return events::EndpointKind::MinimaxPlan;
  }
  return events::EndpointKind::OpenRouter;
}

std::expected<void, RouterError> check_plan_base(PlanProviderId plan, std::string_view base) {
  const auto& provider = settings::plan_provider(plan);
  if (net::may_carry_secret(std::string(base) + provider.chat_path)) return {};
  // The address itself stays out of the text: it may hold user information.
  return std::unexpected(RouterError::ConfigError{
      fmt::format("the {} plan's API base is not an https address (plain http only to this machine), so its "
                  "sign-in token is not sent there",
                  provider.display_name)});
}

bool is_event_stream(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  for (char c : *content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return ascii::to_lower(*content_type).find("text/event-stream") != std::string::npos;
}

RouterError refused_stream_reply(std::string_view body, PlanProviderId plan) {
  const EndpointKind kind = settings::endpoint_kind_of(plan);
  auto parsed = json::parse_document(body);
  const nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json(nullptr);

  if (auto code = base_status(doc)) {
    const std::string message = string_or_default(member(*member(doc, "base_resp"), "status_msg"));
    if (*code == 1004) {
      return RouterError::Auth{kind, "MiniMax rejected the session (" + message +
                                         ") \xE2\x80\x94 reconnect your account in Settings"};
    }
    return RouterError::GenerationFailed{fmt::format("{} ({})", message, *code)};
  }
  const nlohmann::json* error = member(doc, "error");
  if (!error) {
    return RouterError::GenerationFailed{"the endpoint answered 200 without an event stream: " +
                                         text::truncate_ellipsis(body, kReplyExcerptBudget)};
  }
  const std::string message = string_or_default(member(*error, "message"));
  const nlohmann::json* type_value = member(*error, "type");
  const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : std::string();
  const std::string lowered = ascii::to_lower(type);
  if (lowered.find("overload") != std::string::npos) return RouterError::Overloaded{message + " (" + type + ")"};
  if (lowered.find("authentication") != std::string::npos) {
    return RouterError::Auth{kind, message + " \xE2\x80\x94 reconnect your account in Settings"};
  }
  return RouterError::GenerationFailed{message + " (" + type + ")"};
}

asio::awaitable<std::expected<net::Response, RouterError>> check_stream_reply(net::Response reply,
                                                                              PlanProviderId plan) {
  if (reply.status() < 200 || reply.status() > 299) co_return std::move(reply);
  if (is_event_stream(reply.header("Content-Type"))) co_return std::move(reply);
  auto read = net::http_body::read_capped(std::move(reply), kReplyCheckCap);
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(network(body.error()));
  co_return std::unexpected(refused_stream_reply(*body, plan));
}

asio::awaitable<std::expected<net::Response, RouterError>> send_chatgpt_plan(const Router& router, std::string body,
                                                                             PlanCredentials credentials,
                                                                             std::string session_key) {
  net::Request request = chatgpt_request(router, std::move(body), credentials, session_key);
  credentials.access_token.wipe();
  const std::string url = request.url;
  auto sent = router.plan_client().send(std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(network(reply.error()));
  router.plan_cookie_jar()->store_reply(reply->headers(), url);
  co_return std::move(*reply);
}

asio::awaitable<std::expected<net::Response, RouterError>> send_plan(const Router& router, std::string body,
                                                                     PlanCredentials credentials, PlanProviderId plan) {
  net::Request request = plan_request(std::move(body), credentials, plan);
  credentials.access_token.wipe();
  auto sent = router.plain_plan_client().send(std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(network(reply.error()));
  co_return std::move(*reply);
}

namespace {

asio::awaitable<std::expected<net::Response, RouterError>> send_once(const Router& router, PlanProviderId plan,
                                                                     std::string body, PlanCredentials credentials,
                                                                     std::string session_key) {
  if (plan == PlanProviderId::ChatGpt) return send_chatgpt_plan(router, std::move(body), std::move(credentials), std::move(session_key));
  return send_plan(router, std::move(body), std::move(credentials), plan);
}

// The plan send: one refresh and one resend after a 401 (the 401 is dropped unread), then the reply
// check for Kimi and MiniMax on whatever the last send returned.
asio::awaitable<std::expected<net::Response, RouterError>> send_plan_call(const Router& router, PlanCall call,
                                                                          std::string body, std::string session_key) {
  auto first = send_once(router, call.plan, body, std::move(call.credentials), session_key);
  CO_TRY_ASSIGN(net::Response reply, co_await std::move(first));
  if (reply.status() == 401) {
    reply.cancel();
    CO_TRY_ASSIGN(auto source, router.require_plan_credentials(call.plan));
    auto refresh = source->refresh();
    CO_TRY_ASSIGN(PlanCredentials renewed, co_await std::move(refresh));
    if (auto allowed = check_plan_base(call.plan, renewed.api_base); !allowed) {
      renewed.access_token.wipe();
      co_return std::unexpected(std::move(allowed.error()));
    }
    auto again = send_once(router, call.plan, std::move(body), std::move(renewed), std::move(session_key));
    CO_TRY_ASSIGN(net::Response resent, co_await std::move(again));
    reply = std::move(resent);
  }
  if (call.plan == PlanProviderId::Kimi || call.plan == PlanProviderId::MiniMax) {
    auto check = check_stream_reply(std::move(reply), call.plan);
    auto checked = co_await std::move(check);
    co_return checked;
  }
  co_return std::move(reply);
}

// The body for the binding's endpoint; for plans also the call's credentials.
struct Prepared {
  std::string body;
  std::optional<PlanCall> plan;
};

asio::awaitable<std::expected<Prepared, RouterError>> prepare(const Router& router, settings::ModelBinding binding,
                                                              const ChatRequest& request, bool allow_fallbacks) {
  const auto plan = settings::plan_of(binding.kind);
  if (!plan) {
    CO_TRY_ASSIGN(std::string body, openrouter_body(binding, request, allow_fallbacks));
    co_return Prepared{std::move(body), std::nullopt};
  }
  CO_TRY_ASSIGN(auto source, router.require_plan_credentials(*plan));
  auto ask = source->current();
  CO_TRY_ASSIGN(PlanCredentials credentials, co_await std::move(ask));
  if (auto allowed = check_plan_base(*plan, credentials.api_base); !allowed) {
    credentials.access_token.wipe();
    co_return std::unexpected(std::move(allowed.error()));
  }
  std::expected<std::string, RouterError> body;
  if (*plan == PlanProviderId::ChatGpt || *plan == PlanProviderId::Xai) {
    settings::PlanRequestContext context{credentials.api_base, credentials.access_token.clone(), credentials.account_id};
    auto lookup = settings::plan_catalog::model_traits(*plan, binding.model, std::move(context), router.plan_catalogs());
    const settings::RequestTraits traits = co_await std::move(lookup);
    body = responses::build_request(binding.kind, binding, request, traits);
  } else if (*plan == PlanProviderId::Kimi) {
    body = kimi_chat::build_request(binding.model, request);
  } else {
    body = anthropic_messages::build_request(binding.model, request);
  }
  if (!body) {
    credentials.access_token.wipe();
    co_return std::unexpected(std::move(body.error()));
  }
  co_return Prepared{std::move(*body), PlanCall{*plan, std::move(source), std::move(credentials)}};
}

// A call that got no usable stream after its started record: llm.call.failed, then the cost step.
asio::awaitable<void> record_refusal(const Router& router, settings::EndpointKind kind, std::string call_id,
                                     std::string actor, RouterError error, std::string_view context) {
  auto record = record_call_failed(router.writer(), call_id, actor, std::move(error));
  const events::AppendResult written = co_await std::move(record);
  warn_terminal_persist_failed(written, context, call_id);
  CostSettlement settlement{kind,  router.openrouter_client(), std::move(call_id), std::move(actor), router.writer(),
                            router.xai_plan_handles(kind), std::nullopt};
  auto settle = settle_call_cost(std::move(settlement));
  co_await std::move(settle);
}

}  // namespace

asio::awaitable<std::expected<ChatStream, RouterError>> open_stream(const Router& router, std::string role,
                                                                   settings::ModelBinding binding,
                                                                   ChatRequest request,
                                                                   std::optional<Uuid> project_id,
                                                                   bool allow_fallbacks) {
  CO_TRY(ensure_messages(request));
  auto prepare_op = prepare(router, binding, request, allow_fallbacks);
  CO_TRY_ASSIGN(Prepared prepared, co_await std::move(prepare_op));
  const std::string call_id = ids::new_uuid_v7().to_string();
  CO_TRY_ASSIGN(const hash::Digest32 digest, canonical_request_hash(binding, request));
  auto acquire = router.acquire_permit(Pool::Chat);
  CO_TRY_ASSIGN(async::SemaphorePermit permit, co_await std::move(acquire));
  const bool safety_review = role == kSafetyRole;
  const std::string& actor = request.session_key;

  events::EventPayload started{events::payload::LlmCallStarted{call_id, role, binding.model, binding.upstream, digest,
                                                               project_id, event_endpoint_kind(binding.kind)}};
  auto append = router.writer().append(std::move(started), actor);
  const events::AppendResult written = co_await std::move(append);
  if (!written) co_return std::unexpected(RouterError::EventLog{written.error().message()});

  std::expected<net::Response, RouterError> sent = std::unexpected(RouterError::ConfigError{""});
  if (prepared.plan) {
    auto send = send_plan_call(router, std::move(*prepared.plan), std::move(prepared.body), request.session_key);
    sent = co_await std::move(send);
  } else {
    auto send = router.general_client().send(openrouter_request(router, std::move(prepared.body)));
    auto reply = co_await std::move(send);
    if (reply) sent = std::move(*reply);
    else sent = std::unexpected(network(reply.error()));
  }
  if (!sent) {
    auto refusal = record_refusal(router, binding.kind, call_id, actor, sent.error(), "llm.network");
    co_await std::move(refusal);
    co_return std::unexpected(std::move(sent.error()));
  }
  net::Response reply = std::move(*sent);
  const std::optional<std::uint64_t> plan_reading = router.report_plan_usage(binding, reply.headers());
  const std::shared_ptr<CreditObserver> credits = router.credit_observer_for(binding);
  const std::shared_ptr<SafetyCallObserver> safety = safety_review ? router.safety_observer() : nullptr;

  if (reply.status() < 200 || reply.status() > 299) {
    auto read = upstream_http::error_from_response(std::move(reply), binding.model, binding.upstream, binding.kind,
                                                   router.clock());
    RouterError error = co_await std::move(read);
    auto refusal = record_refusal(router, binding.kind, call_id, actor, error, "llm.upstream_http");
    co_await std::move(refusal);
    if (credits && error.kind() == RouterError::Kind::InsufficientCredits) credits->on_out_of_credits();
    if (safety && error.kind() == RouterError::Kind::BadRequest && !error.is_context_overflow())
      safety->call_refused(binding.model, binding.upstream, error.message());
    co_return std::unexpected(std::move(error));
  }

  if (credits) credits->on_call_succeeded();
  if (safety) safety->call_succeeded();
  auto [sender, receiver] = async::channel<ChatStreamEntry>(ChatStream::kChannelCapacity);
  async::CancellationToken token;
  const auto plan = settings::plan_of(binding.kind);
  chat_stream::PumpInput input{binding.kind,
                               std::move(reply),
                               call_id,
                               actor,
                               router.writer(),
                               std::move(sender),
                               token,
                               plan_reading,
                               plan ? router.plan_usage_sink(*plan) : nullptr,
                               router.openrouter_client(),
                               router.xai_plan_handles(binding.kind)};
  auto ex = co_await asio::this_coro::executor;
  chat_stream::start(ex, std::move(input));
  co_return ChatStream(std::move(receiver), std::move(token), std::move(permit));
}

}  // namespace corvane::router::chat
