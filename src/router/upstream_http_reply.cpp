// The asynchronous half of upstream_http: reading reply bodies and mapping a refused reply.
#include <utility>

#include "base/error_chain.h"
#include "base/log/log.h"
#include "net/http_body.h"
#include "router/upstream_http.h"
#include "settings/endpoint_kind.h"

namespace corvane::router::upstream_http {

namespace {
constexpr std::string_view kLogTarget = "corvane_router";
}  // namespace

asio::awaitable<std::expected<std::string, RouterError>> read_success_body(net::Response reply) {
  auto read = net::http_body::read_capped(std::move(reply), kSuccessBodyCap);
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(RouterError(RouterError::Network{error_chain::render(body.error())}));
  co_return std::move(*body);
}

asio::awaitable<RouterError> error_from_response(net::Response reply, std::string model, std::string upstream,
                                                 settings::EndpointKind kind, std::shared_ptr<Clock> clock) {
  const auto status = static_cast<std::uint16_t>(reply.status());
  if (status == 401) {
    // Drained so that the connection can be kept; what it says changes nothing.
    auto drain = net::http_body::read_capped(std::move(reply), kErrorBodyCap);
    auto drained = co_await std::move(drain);
    (void)drained;
    co_return RouterError(RouterError::Auth{kind, std::string(auth_detail(kind))});
  }

  // The headers go with the reply into the body read: take what they say first.
  const auto retry_after = parse_retry_after(reply.header("retry-after"), clock->now_system());
  const auto reset_at = plan_limit_exhaustion(kind, model, reply.headers());

  std::string body;
  auto drain = net::http_body::read_capped(std::move(reply), kErrorBodyCap);
  auto drained = co_await std::move(drain);
  if (drained) {
    body = std::move(*drained);
  } else {
    const std::string error = error_chain::render(drained.error());
    log::warn(kLogTarget, "failed to drain upstream error body", {{"status", status}, {"error", error}});
  }

  std::string reason = classify_status(kind, status, body);
  log::warn(kLogTarget, "upstream HTTP error",
            {{"status", status},
             {"endpoint", settings::json_name(kind)},
             {"model", model},
             {"upstream", upstream},
             {"body_len", body.size()},
             {"reason", reason}});

  if (status == 402) co_return RouterError(RouterError::InsufficientCredits{std::move(reason)});
  if (status == 403 && kind == settings::EndpointKind::OpenAiPlan) {
    co_return RouterError(RouterError::Auth{
        kind, "your ChatGPT plan is not currently serving Codex models \xE2\x80\x94 check the subscription on your "
              "account (" + reason + ")"});
  }
  if (status == 429) co_return RouterError(RouterError::RateLimited{kind, retry_after, reset_at});
  if (status >= 500 && status <= 599)
    co_return RouterError(RouterError::UpstreamUnavailable{std::move(model), std::move(upstream)});
  co_return RouterError(RouterError::BadRequest{std::move(reason)});
}

}  // namespace corvane::router::upstream_http
